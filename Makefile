# Two entry points: `make demo` and `make test`. Both install what is missing first: system
# packages through apt, Python packages into the project's own virtual environment (.venv).
VENV ?= .venv
PYTHON := $(VENV)/bin/python
JOBS ?= $(shell nproc)
BUILD := build
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVO_BUILD_TESTS=ON

.PHONY: deps build build-asan python test test-cpp test-asan test-python test-asan-python demo wheel format clean

deps:
	@bash scripts/install-deps.sh $(VENV)

build: deps
	cmake -S . -B $(BUILD)/debug $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)/debug -j $(JOBS)

# The sanitized build also makes an instrumented _kelvo extension for test-asan-python.
build-asan: deps
	cmake -S . -B $(BUILD)/asan $(CMAKE_FLAGS) -DKELVO_SANITIZE=ON -DKELVO_BUILD_EXTENSION=ON \
		-DPython_EXECUTABLE=$(abspath $(PYTHON)) >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS)

python: deps
	@echo "installing kelvo into $(VENV) (builds the extension; the first time takes a few minutes)"
	$(PYTHON) -m pip install -q --no-build-isolation .

test-cpp: build
	ctest --test-dir $(BUILD)/debug --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)

test-python: python
	$(PYTHON) -m pytest -q tests/python

# The Python tests against the AddressSanitizer/UBSan extension: the package's Python files and
# the instrumented _kelvo (with the type stubs) are staged in one directory put first on the path, and the sanitizer
# runtime is preloaded into the interpreter. Leak detection is off: the interpreter itself keeps
# memory until exit, and tests that bound resident memory are skipped (the sanitizer holds freed
# memory in quarantine). A malloc too big for the sanitizer gives NULL, as without it, for the
# tests of programs whose storage cannot be allocated. Run it before every submission that touches
# C++.
ASAN_PKG := $(BUILD)/asan/python-package
test-asan-python: build-asan
	rm -rf $(ASAN_PKG) && mkdir -p $(ASAN_PKG)/kelvo
	cp python/kelvo/*.py python/kelvo/*.pyi python/kelvo/py.typed $(ASAN_PKG)/kelvo/
	cp $(BUILD)/asan/_kelvo*.so $(ASAN_PKG)/kelvo/
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
		KELVO_SANITIZED=1 ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		PYTHONPATH=$(abspath $(ASAN_PKG)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

test: test-cpp test-asan test-python

wheel: deps
	bash scripts/build-wheel.sh $(VENV) dist

demo: python
	@$(PYTHON) examples/demo.py

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp')

clean:
	rm -rf $(BUILD)
