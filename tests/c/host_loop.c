/*
 * The C interface driven as an interior-point host drives it, from a program written in C.
 *
 * One KKT matrix [H + sigma*I, A^T; A, -delta*I] keeps its pattern while its values change: the
 * host sets the structure once, then refills the values twenty times with shifts sigma that make
 * H indefinite in some steps, factors with the expected count of negative eigenvalues (the number
 * of constraints) and solves three right-hand sides in place. The oracle is a dense eigenvalue
 * computation (cyclic Jacobi) of the same matrix: the count of negative eigenvalues decides what
 * kelvo_num_neg and the return code of kelvo_factor must be. Around the loop: the calls before a
 * structure exists, a rejected structure that must keep the old one, values that are not finite
 * and kelvo_free(NULL).
 *
 * Exits 0 when every check holds; prints each failed check and exits 1 otherwise.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelvo/kelvo.h"

enum {
  NH = 40,        /* primal variables */
  M = 15,         /* constraints */
  N = NH + M,     /* order of the KKT matrix */
  STEPS = 20,     /* refills of the values */
  NRHS = 3,       /* right-hand sides per solve */
  MAX_NNZ = N * N /* more than the lower triangle can hold */
};

static int failures = 0;

#define CHECK(cond, ...)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                            \
      fputc('\n', stderr);                                                     \
    }                                                                          \
  } while (0)

/* A small linear congruential generator: the fixture is the same on every platform. */
static unsigned long long rng_state = 0x2545f4914f6cdd1dULL;
static double uniform(void) { /* in [-1, 1) */
  rng_state = rng_state * 6364136223846793005ULL + 1442695040888963407ULL;
  return (double)(rng_state >> 11) / 4503599627370496.0 - 1.0;
}

/* The pattern in compressed columns, lower triangle; and the base values of H and A. */
static int col_ptr[N + 1];
static int row_idx[MAX_NNZ];
static double base_values[MAX_NNZ];
static int nnz = 0;

static void push(int row, double value) {
  row_idx[nnz] = row;
  base_values[nnz] = value;
  ++nnz;
}

/*
 * H: a path Laplacian (2 on the diagonal, -1 beside it) plus an entry between i and i+7 for every
 * third i; A: each constraint couples three primal variables. The lower-right block is the
 * diagonal -delta (filled in per step).
 */
static void build_pattern(void) {
  int j, i;
  for (j = 0; j < NH; ++j) {
    col_ptr[j] = nnz;
    push(j, 2.0 + 0.1 * uniform());
    if (j + 1 < NH) push(j + 1, -1.0);
    if (j % 3 == 0 && j + 7 < NH) push(j + 7, 0.5 * uniform());
    for (i = 0; i < M; ++i) {
      if (j == (2 * i) % NH || j == (5 * i + 3) % NH || j == (7 * i + 11) % NH) {
        push(NH + i, 1.0 + 0.5 * uniform());
      }
    }
  }
  for (j = NH; j < N; ++j) {
    col_ptr[j] = nnz;
    push(j, 0.0);
  }
  col_ptr[N] = nnz;
}

/* The values of one step: the shift on H's diagonal, -delta below, A varied a little. */
static void fill_values(double* v, int step, double sigma) {
  const double delta = 1e-2;
  int j, p;
  for (j = 0; j < N; ++j) {
    for (p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
      const int i = row_idx[p];
      if (j >= NH) {
        v[p] = -delta;
      } else if (i == j) {
        v[p] = base_values[p] + sigma;
      } else if (i >= NH) {
        v[p] = base_values[p] * (1.0 + 0.01 * step);
      } else {
        v[p] = base_values[p];
      }
    }
  }
}

/* The full symmetric matrix, column-major. */
static void to_dense(const double* v, double* a) {
  int j, p;
  memset(a, 0, sizeof(double) * N * N);
  for (j = 0; j < N; ++j) {
    for (p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
      a[row_idx[p] + j * N] = v[p];
      a[j + row_idx[p] * N] = v[p];
    }
  }
}

/*
 * Eigenvalues of a symmetric matrix by cyclic Jacobi rotations (a is overwritten; its diagonal
 * holds the eigenvalues on return). Sweeps until the off-diagonal mass is negligible.
 */
static void jacobi_eigenvalues(double* a, int n, double* eig) {
  int sweep, p, q, k;
  for (sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0, total = 0.0;
    for (q = 0; q < n; ++q) {
      for (p = 0; p < n; ++p) {
        total += a[p + q * n] * a[p + q * n];
        if (p != q) off += a[p + q * n] * a[p + q * n];
      }
    }
    if (off <= 1e-30 * total) break;
    for (p = 0; p < n - 1; ++p) {
      for (q = p + 1; q < n; ++q) {
        const double apq = a[p + q * n];
        double theta, t, c, s;
        if (apq == 0.0) continue;
        theta = (a[q + q * n] - a[p + p * n]) / (2.0 * apq);
        t = (theta >= 0.0 ? 1.0 : -1.0) / (fabs(theta) + sqrt(theta * theta + 1.0));
        c = 1.0 / sqrt(t * t + 1.0);
        s = t * c;
        for (k = 0; k < n; ++k) { /* columns p and q */
          const double akp = a[k + p * n], akq = a[k + q * n];
          a[k + p * n] = c * akp - s * akq;
          a[k + q * n] = s * akp + c * akq;
        }
        for (k = 0; k < n; ++k) { /* rows p and q */
          const double apk = a[p + k * n], aqk = a[q + k * n];
          a[p + k * n] = c * apk - s * aqk;
          a[q + k * n] = s * apk + c * aqk;
        }
      }
    }
  }
  for (k = 0; k < n; ++k) eig[k] = a[k + k * n];
}

/* Normwise backward error of x for A x = b, in the infinity norm. */
static double backward_error(const double* a, const double* x, const double* b) {
  double r_max = 0.0, a_norm = 0.0, x_max = 0.0, b_max = 0.0;
  int i, j;
  for (i = 0; i < N; ++i) {
    double r = b[i], row = 0.0;
    for (j = 0; j < N; ++j) {
      r -= a[i + j * N] * x[j];
      row += fabs(a[i + j * N]);
    }
    if (fabs(r) > r_max) r_max = fabs(r);
    if (row > a_norm) a_norm = row;
    if (fabs(x[i]) > x_max) x_max = fabs(x[i]);
    if (fabs(b[i]) > b_max) b_max = fabs(b[i]);
  }
  return r_max / (a_norm * x_max + b_max);
}

static void check_before_structure(kelvo_handle* h) {
  double x[N];
  memset(x, 0, sizeof x);
  CHECK(kelvo_values_ptr(h) == NULL, "values before a structure");
  CHECK(kelvo_factor(h, 0, 0) == 3, "factor before a structure");
  CHECK(kelvo_num_neg(h) == -1, "num_neg before a structure");
  CHECK(kelvo_solve(h, 1, x) == 3, "solve before a structure");
  CHECK(kelvo_max_pivot(h) == -1.0 && kelvo_min_pivot(h) == -1.0, "pivots before a factor");
}

/* One step: factor, compare with the dense inertia, solve and measure the backward error. */
static void run_step(kelvo_handle* h, int step, double sigma, int* wrong_inertia_steps) {
  static double a[N * N], work[N * N];
  double eig[N], b[N * NRHS], x[N * NRHS];
  double* v = kelvo_values_ptr(h);
  double smallest = INFINITY;
  int neg = 0, k, c, rc;
  fill_values(v, step, sigma);
  to_dense(v, a);
  memcpy(work, a, sizeof a);
  jacobi_eigenvalues(work, N, eig);
  for (k = 0; k < N; ++k) {
    if (eig[k] < 0.0) ++neg;
    if (fabs(eig[k]) < smallest) smallest = fabs(eig[k]);
  }
  /* The fixture keeps every eigenvalue clear of zero, so the count is beyond doubt. */
  CHECK(smallest > 1e-6, "step %d: an eigenvalue near zero (%g)", step, smallest);

  rc = kelvo_factor(h, 1, M);
  CHECK(rc == (neg == M ? 0 : 2), "step %d: factor returned %d, dense count %d", step, rc, neg);
  CHECK(kelvo_num_neg(h) == neg, "step %d: num_neg %d, dense count %d", step, kelvo_num_neg(h),
        neg);
  if (neg != M) ++*wrong_inertia_steps;
  CHECK(kelvo_min_pivot(h) > 0.0 && kelvo_max_pivot(h) >= kelvo_min_pivot(h),
        "step %d: pivot range [%g, %g]", step, kelvo_min_pivot(h), kelvo_max_pivot(h));

  for (k = 0; k < N * NRHS; ++k) b[k] = uniform();
  memcpy(x, b, sizeof b);
  CHECK(kelvo_solve(h, NRHS, x) == 0, "step %d: solve", step);
  for (c = 0; c < NRHS; ++c) {
    const double e = backward_error(a, x + c * N, b + c * N);
    CHECK(e <= 1e-14, "step %d column %d: backward error %g", step, c, e);
  }
}

/* A rejected structure leaves the handle as it was: pattern, values pointer, factor. */
static void check_bad_structure(kelvo_handle* h) {
  int bad_rows[MAX_NNZ], bad_ptr[N + 1];
  double* before = kelvo_values_ptr(h);
  const int neg = kelvo_num_neg(h);
  double x[N];
  int k;
  memcpy(bad_rows, row_idx, sizeof(int) * (size_t)nnz);
  bad_rows[1] = 0; /* column 0's second entry no longer ascends: (0, 0) twice */
  CHECK(kelvo_set_structure(h, N, nnz, col_ptr, bad_rows) == 3, "rows out of order accepted");
  memcpy(bad_ptr, col_ptr, sizeof bad_ptr);
  bad_ptr[3] = -1;
  CHECK(kelvo_set_structure(h, N, nnz, bad_ptr, row_idx) == 3, "negative col_ptr accepted");
  CHECK(kelvo_set_structure(h, -1, nnz, col_ptr, row_idx) == 3, "n < 0 accepted");
  CHECK(kelvo_set_structure(h, N, nnz, NULL, row_idx) == 3, "NULL col_ptr accepted");
  CHECK(kelvo_values_ptr(h) == before, "values pointer moved by a rejected structure");
  CHECK(kelvo_num_neg(h) == neg, "num_neg changed by a rejected structure");
  for (k = 0; k < N; ++k) x[k] = 1.0;
  CHECK(kelvo_solve(h, 1, x) == 0, "the old factor no longer solves");
}

/* Values that are not finite: error, and no solve with the factor of earlier values. */
static void check_non_finite(kelvo_handle* h) {
  double* v = kelvo_values_ptr(h);
  double x[N];
  int k;
  v[nnz / 2] = NAN;
  CHECK(kelvo_factor(h, 0, 0) == 3, "NaN value not rejected");
  CHECK(kelvo_num_neg(h) == -1, "num_neg after a NaN value");
  for (k = 0; k < N; ++k) x[k] = 1.0;
  CHECK(kelvo_solve(h, 1, x) == 3, "solve after a failed factorization");
  CHECK(x[0] == 1.0, "a failed solve changed x");
  CHECK(kelvo_max_pivot(h) == -1.0, "pivots after a failed factorization");
}

int main(void) {
  kelvo_handle* h = kelvo_new();
  int step, k, wrong = 0;
  double* v;
  kelvo_free(NULL);
  CHECK(h != NULL, "kelvo_new");
  if (h == NULL) return 1;
  check_before_structure(h);
  CHECK(kelvo_factor(NULL, 0, 0) == 3 && kelvo_num_neg(NULL) == -1, "NULL handle");

  build_pattern();
  CHECK(kelvo_set_structure(h, N, nnz, col_ptr, row_idx) == 0, "set_structure");
  v = kelvo_values_ptr(h);
  CHECK(v != NULL, "values pointer");
  for (k = 0; k < nnz; ++k) CHECK(v[k] == 0.0, "value %d not zero after set_structure", k);
  CHECK(kelvo_num_neg(h) == -1, "num_neg after set_structure");

  for (step = 0; step < STEPS; ++step) {
    /* From comfortably definite H down to H with several negative eigenvalues, and back. */
    const double sigma = 1.0 - 0.3 * (double)(step % 10) + 0.0137 * step;
    run_step(h, step, sigma, &wrong);
  }
  CHECK(wrong > 0 && wrong < STEPS, "%d of %d steps with the wrong inertia", wrong, STEPS);
  CHECK(kelvo_values_ptr(h) == v, "values pointer moved by factorizations");

  check_bad_structure(h);
  check_non_finite(h);

  /* A new structure (the same pattern) brings zero values and forgets the inertia. */
  CHECK(kelvo_set_structure(h, N, nnz, col_ptr, row_idx) == 0, "set_structure again");
  CHECK(kelvo_num_neg(h) == -1, "num_neg after a new structure");
  run_step(h, 0, 1.0, &wrong);

  kelvo_free(h);
  kelvo_free(NULL);
  if (failures > 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
