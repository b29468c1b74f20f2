"""The flat layout: contiguous buffers, no state outside the function, a status for every failure."""

import ctypes

import pytest

import cbuild
import kelvo
from conftest import EXAMPLES

np = pytest.importorskip("numpy")

# (example, a legal mapping, parameter values)
EXAMPLES_RUN = [
    ("matmul", "{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }", {"N": 5}),
    ("prefix_sum", "", {"N": 9}),
    ("jacobi1d", "[T,N] -> { X[t,i] -> [t,i]; A[i] -> [T+1,i] }", {"T": 3, "N": 7}),
    ("piecewise", "", {"N": 12}),
    ("smooth", "{ Z[i] -> [0,i]; Y[i] -> [1,i] }", {"N": 6}),
]


def scheduled(example, mapping):
    return kelvo.normalize(kelvo.read(str(EXAMPLES / f"{example}.kelvo"))).schedule(mapping)


def compiled(system, tmp_path, layout, **options):
    generated = kelvo.generate_program(system, layout=layout, **options)
    program = cbuild.build(generated.c_source, generated.function, directory=tmp_path / layout,
                           status=generated.returns_status, layout=layout)
    return generated, program


def run(generated, program, params, inputs):
    shapes = generated.shapes(params)
    outputs = [np.full(shapes[a.name], np.nan, dtype=np.float32) for a in generated.outputs]
    status = program.call([params[p.name] for p in generated.parameters],
                          [inputs[a.name] for a in generated.inputs] + outputs)
    return status, outputs


@pytest.mark.parametrize("example, mapping, params", EXAMPLES_RUN, ids=[e[0] for e in EXAMPLES_RUN])
def test_flat_and_rows_compute_what_the_equations_say(tmp_path, example, mapping, params):
    system = scheduled(example, mapping)
    rng = np.random.default_rng(5)
    results = {}
    for layout in ("rows", "flat"):
        generated, program = compiled(system, tmp_path, layout, status=True, contract=True)
        if not results:
            shapes = generated.shapes(params)
            inputs = {a.name: rng.random(shapes[a.name], dtype=np.float32) for a in generated.inputs}
            expected = kelvo.evaluate(system, params, inputs)
        status, outputs = run(generated, program, params, inputs)
        assert status == 0, layout
        results[layout] = outputs
        for array, got in zip(generated.outputs, outputs):
            np.testing.assert_allclose(got, expected[array.name], rtol=1e-5, err_msg=f"{layout} {array.name}")
    for rows, flat in zip(results["rows"], results["flat"]):
        np.testing.assert_array_equal(rows, flat)


def test_the_function_keeps_no_state_outside_itself_and_takes_restrict_buffers():
    text = kelvo.generate(scheduled(*EXAMPLES_RUN[2][:2]), layout="flat", contract=True)
    assert "static" not in text
    assert "int jacobi1d(long T, long N, const float* restrict A0, float* restrict A)" in text
    # Only the helper macros the program uses are defined, and no allocation ends the process.
    assert "#define max(" in text and "#define floord(" not in text
    assert "mallocCheck" not in text and "exit(" not in text and "printf" not in text


def test_parameters_outside_the_domain_return_3_and_touch_no_array(tmp_path):
    # jacobi1d is defined for T > 0 and N > 2 only.
    generated, program = compiled(scheduled(*EXAMPLES_RUN[2][:2]), tmp_path, "flat")
    assert generated.returns_status
    a0 = np.arange(4, dtype=np.float32)
    for t_steps, n in [(0, 4), (2, 2), (-1, -1)]:
        out = np.full(4, 7.0, dtype=np.float32)
        assert program.call([t_steps, n], [a0, out]) == 3
        assert (out == 7.0).all()
    out = np.zeros(4, dtype=np.float32)
    assert program.call([1, 4], [a0, out]) == 0


def test_an_input_no_equation_reads_compiles_without_warnings(tmp_path):
    source = """
affine unread [N] -> { : N > 0 }
  inputs
    X, W : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = X[i] * 2[];
.
"""
    system = kelvo.normalize(kelvo.parse(source)).schedule("")
    generated, program = compiled(system, tmp_path, "flat")
    assert "(void)W;" in generated.c_source
    x = np.arange(3, dtype=np.float32)
    status, (y,) = run(generated, program, {"N": 3}, {"X": x, "W": x})
    assert status == 0
    np.testing.assert_array_equal(y, x * 2)


def test_a_local_that_cannot_be_allocated_is_status_1_then_memory_error(tmp_path):
    system = scheduled(*EXAMPLES_RUN[2][:2])
    generated, program = compiled(system, tmp_path, "flat")
    # X holds (T + 1) * N floats: far more than any machine gives, though no size overflows.
    t_steps, n = 2**40, 2**20
    a0 = np.zeros(1, dtype=np.float32)
    out = np.zeros(1, dtype=np.float32)
    function = program._function
    function.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    assert function(t_steps, n, a0.ctypes.data, out.ctypes.data) == 1
    with pytest.raises(MemoryError, match="cannot allocate the storage of local X"):
        kelvo.build(system)(T=2**36, N=3, A0=np.zeros(3, dtype=np.float32))


def test_the_extents_of_a_buffer_clash_with_no_variable(tmp_path):
    # The flat layout names the extent of A's second dimension after A; a variable may already
    # hold that name.
    source = """
affine clash [N] -> { : N > 1 }
  inputs
    A_size1 : {[i] : 0 <= i < N};
    A : {[i, j] : 0 <= i < N and 0 <= j < N + 1};
  outputs
    Y : {[i, j] : 0 <= i < N and 0 <= j < N + 1};
  let
    Y[i, j] = A[i, j] + A_size1[i];
.
"""
    system = kelvo.normalize(kelvo.parse(source)).schedule("")
    generated, program = compiled(system, tmp_path, "flat")
    rng = np.random.default_rng(1)
    params = {"N": 4}
    shapes = generated.shapes(params)
    inputs = {a.name: rng.random(shapes[a.name], dtype=np.float32) for a in generated.inputs}
    status, (y,) = run(generated, program, params, inputs)
    assert status == 0
    np.testing.assert_allclose(y, inputs["A"] + inputs["A_size1"][:, None], rtol=1e-6)
