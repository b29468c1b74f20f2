/* gcc 12's loop distribution (-ftree-loop-distribution, on at -O3) with AVX: the loop below is
 * split into one loop per statement, the load of h is moved before the guarded stores, and the
 * run-time alias check that guards that covers the store inside the `if` one element short.
 * The program prints 0 instead of 7 and exits with 1. Kelvo's tiled stencils have the same
 * shape: a local stored in the branches of a case, then read by the output. */
#include <stdio.h>
#include <stdlib.h>

#if defined(__clang__)
#define APART __attribute__((noinline))
#else
#define APART __attribute__((noipa))
#endif

APART void f(float** u, long n, long k1, long k2, long k3, long c) {
    float* h = calloc(16, sizeof(float));
    if (!h) {
        abort();
    }
    for (long j = 0; j < n; j++) {
        if (j == c) {
            h[k1 + j] = 7.0f; /* one guarded store */
        } else {
            h[k3 + j] = 5.0f; /* the other guarded store */
        }
        *u[j] = h[k2 + j]; /* the load of what was just stored */
    }
    free(h);
}

int main(void) {
    float out = 0;
    float* u[1] = {&out};
    f(u, 1, 4, 4, 8, 0); /* h[4] = 7; out = h[4] */
    printf("%g\n", out);
    return out != 7.0f;
}
