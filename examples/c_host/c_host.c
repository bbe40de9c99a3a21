/*
 * A small C host of the installed library: the loop of an interior-point method in miniature.
 *
 * The KKT matrix [[H, A^T], [A, -d]] with H = diag(2, 3) + shift and A = [1 1] keeps its pattern
 * while the host lowers the shift step by step; each step writes new values, factors expecting one
 * negative eigenvalue (one constraint) and solves. While H stays positive definite on the null
 * space of A the count is right, even when H itself is indefinite (shift -2.2); once it is not
 * (shift -4) the inertia check fails (return code 2) and the host says so, as a real method would
 * then raise the shift again.
 */
#include <kelvo/kelvo.h>
#include <stdio.h>

int main(void) {
  /* Lower triangle by columns: (0,0) (2,0) | (1,1) (2,1) | (2,2). */
  const int col_ptr[] = {0, 2, 4, 5};
  const int row_idx[] = {0, 2, 1, 2, 2};
  const double shifts[] = {1.0, 0.5, -2.2, -4.0};
  kelvo_handle* h = kelvo_new();
  int step;
  if (h == NULL || kelvo_set_structure(h, 3, 5, col_ptr, row_idx) != 0) {
    fprintf(stderr, "c_host: cannot set up the solver\n");
    kelvo_free(h);
    return 1;
  }
  for (step = 0; step < 4; ++step) {
    double* v = kelvo_values_ptr(h);
    double x[3] = {1.0, 2.0, 3.0};
    int rc;
    v[0] = 2.0 + shifts[step];
    v[1] = 1.0;
    v[2] = 3.0 + shifts[step];
    v[3] = 1.0;
    v[4] = -1e-8;
    rc = kelvo_factor(h, 1, 1);
    printf("shift %5.2f: factor %d, negative eigenvalues %d, pivots in [%.3g, %.3g]", shifts[step],
           rc, kelvo_num_neg(h), kelvo_min_pivot(h), kelvo_max_pivot(h));
    if (rc == 0 || rc == 2) {
      if (kelvo_solve(h, 1, x) != 0) {
        printf("\n");
        fprintf(stderr, "c_host: solve failed\n");
        kelvo_free(h);
        return 1;
      }
      printf(", x = (%.6f, %.6f, %.6f)", x[0], x[1], x[2]);
    }
    printf("%s\n", rc == 2 ? "  <- wrong inertia: H is indefinite on the null space of A" : "");
  }
  kelvo_free(h);
  return 0;
}
