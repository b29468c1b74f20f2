// The benchmark's loops written by hand in plain C, in the order of the natural mappings of
// codegen_bench.py. Compiled with -DFLAT, every 2-D array is one flat block (float*, row-major);
// without it, a table of row pointers (float**), the interface of the generated functions.
// Locals are flat in both, as in the generated code. With -DONE_KERNEL -DKERNEL_<function>, only
// that function is compiled (Polly takes a minute over all of them).

#include <stdlib.h>

#ifdef FLAT
typedef float* mat;
#define AT(a, i, j, n) (a)[(i) * (n) + (j)]
#else
typedef float** mat;
#define AT(a, i, j, n) (a)[i][j]
#endif

#if !defined(ONE_KERNEL) || defined(KERNEL_matmul)
void matmul(long N, mat A, mat B, mat C) {
    for (long i = 0; i < N; i++) {
        for (long j = 0; j < N; j++) {
            AT(C, i, j, N) = 0;
            for (long k = 0; k < N; k++) {
                AT(C, i, j, N) += AT(A, i, k, N) * AT(B, k, j, N);
            }
        }
    }
}
#endif

#if !defined(ONE_KERNEL) || defined(KERNEL_chain)
void chain(long N, mat A, mat B, mat C, mat D) {
    float* P = malloc(sizeof(float) * N * N);
    for (long i = 0; i < N; i++) {
        for (long j = 0; j < N; j++) {
            P[i * N + j] = 0;
            for (long k = 0; k < N; k++) {
                P[i * N + j] += AT(A, i, k, N) * AT(B, k, j, N);
            }
        }
    }
    for (long i = 0; i < N; i++) {
        for (long j = 0; j < N; j++) {
            AT(D, i, j, N) = 0;
            for (long k = 0; k < N; k++) {
                AT(D, i, j, N) += P[i * N + k] * AT(C, k, j, N);
            }
        }
    }
    free(P);
}
#endif

#if !defined(ONE_KERNEL) || defined(KERNEL_jacobi2d)
// The whole (T + 1) x N x N history is kept, as the Kelvo local X is without contraction; with
// TWO_PLANES, two N x N planes used in turn, as one writes the stencil by hand.
void jacobi2d(long T, long N, mat A0, mat A) {
#ifdef TWO_PLANES
    float* X = malloc(sizeof(float) * 2 * N * N);
#define X3(t, i, j) X[(((t) & 1) * N + (i)) * N + (j)]
#else
    float* X = malloc(sizeof(float) * (T + 1) * N * N);
#define X3(t, i, j) X[((t) * N + (i)) * N + (j)]
#endif
    for (long i = 0; i < N; i++) {
        for (long j = 0; j < N; j++) {
            X3(0, i, j) = AT(A0, i, j, N);
        }
    }
    for (long t = 1; t <= T; t++) {
        for (long i = 0; i < N; i++) {
            for (long j = 0; j < N; j++) {
                if (i == 0 || i == N - 1 || j == 0 || j == N - 1) {
                    X3(t, i, j) = X3(t - 1, i, j);
                } else {
                    X3(t, i, j) = (X3(t - 1, i, j) + X3(t - 1, i - 1, j) + X3(t - 1, i + 1, j) +
                                   X3(t - 1, i, j - 1) + X3(t - 1, i, j + 1)) *
                                  0.2f;
                }
            }
        }
    }
    for (long i = 0; i < N; i++) {
        for (long j = 0; j < N; j++) {
            AT(A, i, j, N) = X3(T, i, j);
        }
    }
#undef X3
    free(X);
}
#endif

#if !defined(ONE_KERNEL) || defined(KERNEL_prefix)
void prefix(long N, float* X, float* S) {
    S[0] = X[0];
    for (long i = 1; i < N; i++) {
        S[i] = S[i - 1] + X[i];
    }
}
#endif

// PolyBench-style kernels (PolyBench/C 4.2 loop orders), over flat row-major arrays, in float.
// Each takes the parameters, then the inputs, then the outputs, in the order of its Kelvo
// source (bench/codegen/<name>.kelvo), scalars as pointers to one value as the generated
// function does (read once into locals, as PolyBench passes them by value). Where PolyBench
// updates an array in place, the input is a separate array that is copied (or scaled) into the
// output first, as the Kelvo system reads its input.

#if !defined(ONE_KERNEL) || defined(KERNEL_kernel_gemm)
void kernel_gemm(long NI, long NJ, long NK, const float* alpha, const float* beta,
                 const float* Cin, const float* A, const float* B, float* C) {
    const float alpha_value = *alpha, beta_value = *beta;
    for (long i = 0; i < NI; i++) {
        for (long j = 0; j < NJ; j++) {
            C[i * NJ + j] = beta_value * Cin[i * NJ + j];
        }
        for (long k = 0; k < NK; k++) {
            for (long j = 0; j < NJ; j++) {
                C[i * NJ + j] += alpha_value * A[i * NK + k] * B[k * NJ + j];
            }
        }
    }
}
#endif

#if !defined(ONE_KERNEL) || defined(KERNEL_kernel_2mm)
void kernel_2mm(long NI, long NJ, long NK, long NL, const float* alpha, const float* beta,
                const float* A, const float* B, const float* C, const float* Din, float* D) {
    const float alpha_value = *alpha, beta_value = *beta;
    float* tmp = malloc(sizeof(float) * NI * NJ);
    for (long i = 0; i < NI; i++) {
        for (long j = 0; j < NJ; j++) {
            tmp[i * NJ + j] = 0.0f;
            for (long k = 0; k < NK; k++) {
                tmp[i * NJ + j] += alpha_value * A[i * NK + k] * B[k * NJ + j];
            }
        }
    }
    for (long i = 0; i < NI; i++) {
        for (long l = 0; l < NL; l++) {
            D[i * NL + l] = beta_value * Din[i * NL + l];
            for (long j = 0; j < NJ; j++) {
                D[i * NL + l] += tmp[i * NJ + j] * C[j * NL + l];
            }
        }
    }
    free(tmp);
}
#endif

#if !defined(ONE_KERNEL) || defined(KERNEL_kernel_syrk)
// Only the lower triangle (j <= i) of Cin is read and of C written.
void kernel_syrk(long N, long M, const float* alpha, const float* beta, const float* Cin,
                 const float* A, float* C) {
    const float alpha_value = *alpha, beta_value = *beta;
    for (long i = 0; i < N; i++) {
        for (long j = 0; j <= i; j++) {
            C[i * N + j] = beta_value * Cin[i * N + j];
        }
        for (long k = 0; k < M; k++) {
            for (long j = 0; j <= i; j++) {
                C[i * N + j] += alpha_value * A[i * M + k] * A[j * M + k];
            }
        }
    }
}
#endif

#if !defined(ONE_KERNEL) || defined(KERNEL_kernel_jacobi_2d)
// One time step is two sweeps, A to B and B to A; B starts as a copy of A0, so that the border
// of both planes is A0's and stays fixed.
void kernel_jacobi_2d(long T, long N, const float* A0, float* A) {
    float* B = malloc(sizeof(float) * N * N);
    for (long x = 0; x < N * N; x++) {
        A[x] = A0[x];
        B[x] = A0[x];
    }
    for (long t = 0; t < T; t++) {
        for (long i = 1; i < N - 1; i++) {
            for (long j = 1; j < N - 1; j++) {
                B[i * N + j] = 0.2f * (A[i * N + j] + A[i * N + j - 1] + A[i * N + j + 1] +
                                       A[(i + 1) * N + j] + A[(i - 1) * N + j]);
            }
        }
        for (long i = 1; i < N - 1; i++) {
            for (long j = 1; j < N - 1; j++) {
                A[i * N + j] = 0.2f * (B[i * N + j] + B[i * N + j - 1] + B[i * N + j + 1] +
                                       B[(i + 1) * N + j] + B[(i - 1) * N + j]);
            }
        }
    }
    free(B);
}
#endif

#if !defined(ONE_KERNEL) || defined(KERNEL_kernel_heat_3d)
// One time step is two sweeps, A to B and B to A, as in jacobi-2d.
void kernel_heat_3d(long T, long N, const float* A0, float* A) {
    float* B = malloc(sizeof(float) * N * N * N);
    for (long x = 0; x < N * N * N; x++) {
        A[x] = A0[x];
        B[x] = A0[x];
    }
#define A3(a, i, j, k) (a)[((i) * N + (j)) * N + (k)]
    for (long t = 1; t <= T; t++) {
        for (long i = 1; i < N - 1; i++) {
            for (long j = 1; j < N - 1; j++) {
                for (long k = 1; k < N - 1; k++) {
                    A3(B, i, j, k) = 0.125f * (A3(A, i + 1, j, k) - 2.0f * A3(A, i, j, k) + A3(A, i - 1, j, k)) +
                                     0.125f * (A3(A, i, j + 1, k) - 2.0f * A3(A, i, j, k) + A3(A, i, j - 1, k)) +
                                     0.125f * (A3(A, i, j, k + 1) - 2.0f * A3(A, i, j, k) + A3(A, i, j, k - 1)) +
                                     A3(A, i, j, k);
                }
            }
        }
        for (long i = 1; i < N - 1; i++) {
            for (long j = 1; j < N - 1; j++) {
                for (long k = 1; k < N - 1; k++) {
                    A3(A, i, j, k) = 0.125f * (A3(B, i + 1, j, k) - 2.0f * A3(B, i, j, k) + A3(B, i - 1, j, k)) +
                                     0.125f * (A3(B, i, j + 1, k) - 2.0f * A3(B, i, j, k) + A3(B, i, j - 1, k)) +
                                     0.125f * (A3(B, i, j, k + 1) - 2.0f * A3(B, i, j, k) + A3(B, i, j, k - 1)) +
                                     A3(B, i, j, k);
                }
            }
        }
    }
#undef A3
    free(B);
}
#endif

#if !defined(ONE_KERNEL) || defined(KERNEL_kernel_fdtd_2d)
// ex, ey and hz start as copies of ex0, ey0 and hz0 and are updated in place.
void kernel_fdtd_2d(long T, long NX, long NY, const float* fict, const float* ex0, const float* ey0,
                    const float* hz0, float* ex, float* ey, float* hz) {
    for (long x = 0; x < NX * NY; x++) {
        ex[x] = ex0[x];
        ey[x] = ey0[x];
        hz[x] = hz0[x];
    }
    for (long t = 0; t < T; t++) {
        for (long j = 0; j < NY; j++) {
            ey[j] = fict[t];
        }
        for (long i = 1; i < NX; i++) {
            for (long j = 0; j < NY; j++) {
                ey[i * NY + j] = ey[i * NY + j] - 0.5f * (hz[i * NY + j] - hz[(i - 1) * NY + j]);
            }
        }
        for (long i = 0; i < NX; i++) {
            for (long j = 1; j < NY; j++) {
                ex[i * NY + j] = ex[i * NY + j] - 0.5f * (hz[i * NY + j] - hz[i * NY + j - 1]);
            }
        }
        for (long i = 0; i < NX - 1; i++) {
            for (long j = 0; j < NY - 1; j++) {
                hz[i * NY + j] = hz[i * NY + j] - 0.7f * (ex[i * NY + j + 1] - ex[i * NY + j] +
                                                          ey[(i + 1) * NY + j] - ey[i * NY + j]);
            }
        }
    }
}
#endif
