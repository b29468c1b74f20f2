# Two entry points: `make demo` and `make test`. Both install what is missing first: system
# packages through apt, Python packages into the project's own virtual environment (.venv).
VENV ?= .venv
PYTHON := $(VENV)/bin/python
JOBS ?= $(shell nproc)
BUILD := build
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVO_BUILD_TESTS=ON

.PHONY: deps build build-asan python test test-cpp test-asan test-python demo format clean

deps:
	@bash scripts/install-deps.sh $(VENV)

build: deps
	cmake -S . -B $(BUILD)/debug $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)/debug -j $(JOBS)

build-asan: deps
	cmake -S . -B $(BUILD)/asan $(CMAKE_FLAGS) -DKELVO_SANITIZE=ON >/dev/null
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

test: test-cpp test-asan test-python

demo: python
	@$(PYTHON) examples/demo.py

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp')

clean:
	rm -rf $(BUILD)
