// The benchmark's loops written by hand in plain C, in the order of the natural mappings of
// codegen_bench.py. Compiled with -DFLAT, every 2-D array is one flat block (float*, row-major);
// without it, a table of row pointers (float**), the interface of the generated functions.
// Locals are flat in both, as in the generated code.

#include <stdlib.h>

#ifdef FLAT
typedef float* mat;
#define AT(a, i, j, n) (a)[(i) * (n) + (j)]
#else
typedef float** mat;
#define AT(a, i, j, n) (a)[i][j]
#endif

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

void prefix(long N, float* X, float* S) {
    S[0] = X[0];
    for (long i = 1; i < N; i++) {
        S[i] = S[i - 1] + X[i];
    }
}
