/*
 * kelvo: the C interface of the symmetric indefinite sparse solver.
 *
 * A host program that solves the same kind of system again and again (an interior-point method,
 * for one) drives one opaque handle through this cycle:
 *
 *   kelvo_handle* h = kelvo_new();
 *   kelvo_set_structure(h, n, nnz, col_ptr, row_idx);       once per sparsity pattern
 *   loop:
 *     double* v = kelvo_values_ptr(h);  write the nnz values into v
 *     kelvo_factor(h, 1, expected_neg);  0 ok, 1 singular, 2 wrong inertia, 3 error
 *     kelvo_solve(h, nrhs, x);           x: right-hand sides in, solutions out
 *   kelvo_free(h);
 *
 * The matrix is symmetric and given by its lower triangle (diagonal included) in compressed
 * columns with 0-based indices: column j holds the entries at positions col_ptr[j] to
 * col_ptr[j+1]-1, whose row indices lie in [j, n) and ascend strictly. Integers are C `int`,
 * reals `double`.
 *
 * Settings. A handle takes all its settings from environment variables read once, when it is
 * created: KELVO_CASCADE_BREAK, KELVO_SCALING, KELVO_PIVTOL, KELVO_STATIC_PIVOT,
 * KELVO_WARN_PARTIAL_SINGULAR, KELVO_AUTO_CB_BETA and KELVO_PARALLEL. Two more are read at each
 * call: KELVO_FACTOR_TRACE by kelvo_factor ("1" or "on" prints one trace line per factorization on
 * standard error) and KELVO_REFINE by kelvo_solve ("0", "no", "off" or "false" turns iterative
 * refinement off; it is on otherwise).
 *
 * Errors. No function raises, aborts or propagates a failure: each reports through its return
 * value, and an internal failure is turned into the function's error value at its boundary. The
 * library prints nothing on failure; its only output is the warnings of rejected environment
 * values and the trace line asked for. (The one thing let through is the unwinding of a thread
 * that is being cancelled, so that cancellation of a host thread works as POSIX intends.)
 *
 * Threads. A handle is used by one thread at a time; the functions take no lock. Separate handles
 * are independent and may be used from different threads at once. A factorization and a refined
 * solve may run on the handle's own pool of worker threads while the calling thread waits.
 */
#ifndef KELVO_KELVO_H
#define KELVO_KELVO_H

#ifdef __cplusplus
extern "C" {
#endif

/* The opaque handle: one solver, the pattern it was given and the buffer of values it owns. */
typedef struct kelvo_handle kelvo_handle;

/*
 * Creates a handle with no pattern, its settings read from the environment (see above).
 * Returns NULL when the handle cannot be created. The caller owns the handle and releases it with
 * kelvo_free.
 */
kelvo_handle* kelvo_new(void);

/*
 * Sets the sparsity pattern: order n, nnz stored entries, col_ptr of n+1 entries and row_idx of
 * nnz entries (lower triangle, 0-based, see above). The arrays are copied; the caller keeps
 * ownership and may free them on return. The handle's values are all zero afterwards, and the
 * stored factor is dropped (kelvo_num_neg returns -1 until the next successful factorization); a
 * later factorization of the same pattern re-uses the earlier ordering and analysis.
 *
 * Returns 0 on success, 3 on any error: a NULL handle or array, n < 0, nnz < 0, or a pattern that
 * breaks the rules above. On an error the handle is as it was: its pattern, values, factor and
 * values pointer stay valid.
 */
int kelvo_set_structure(kelvo_handle* h, int n, int nnz, const int* col_ptr, const int* row_idx);

/*
 * Returns the handle's buffer of nnz values, in the order of row_idx, for the caller to fill; the
 * handle owns it. The values are read by the next kelvo_factor and, when refinement is on, by
 * every kelvo_solve (refinement computes residuals with the current values, so change them only
 * before the next factorization). The pointer stays valid until the next successful
 * kelvo_set_structure or kelvo_free of the handle; it is not NULL with nnz = 0 either.
 * Returns NULL for a NULL handle or one without a pattern.
 */
double* kelvo_values_ptr(kelvo_handle* h);

/*
 * Factors the matrix of the current values.
 *   check = 0: the inertia is not checked; expected_neg is ignored.
 *   check != 0: the number of negative eigenvalues is compared with expected_neg.
 * Returns
 *   0: success (and, when checked, expected_neg negative eigenvalues);
 *   1: the matrix is singular (kelvo_num_neg gives -1); when the scaling found variables it
 *      could not match, the factor is nevertheless stored and kelvo_solve works with it;
 *   2: checked, and the number of negative eigenvalues differs from expected_neg; the factor is
 *      stored and kelvo_num_neg gives the actual count;
 *   3: error: a NULL handle, no pattern, values that are not finite, or a failure of the
 *      factorization. The stored factor is dropped (kelvo_num_neg gives -1 and kelvo_solve
 *      returns 3), except for a NULL handle or no pattern, which change nothing.
 */
int kelvo_factor(kelvo_handle* h, int check, int expected_neg);

/*
 * Solves A x = b in place for nrhs right-hand sides: x holds n*nrhs reals, column after column
 * (column c at x[c*n] to x[c*n+n-1]); on entry the right-hand sides, on return the solutions.
 * With refinement on (the default) the solutions are refined with residuals of the current
 * values. Returns 0 on success, 3 on any error (nrhs <= 0, a NULL handle or x, no pattern, no
 * stored factor, or a failure), in which case x is unchanged.
 */
int kelvo_solve(kelvo_handle* h, int nrhs, double* x);

/*
 * The number of negative eigenvalues found by the last successful factorization, or -1 when none
 * is known (no factorization yet, a new pattern, a singular matrix, an error) or h is NULL.
 */
int kelvo_num_neg(const kelvo_handle* h);

/*
 * The largest and the smallest pivot magnitude of the stored factor (a 2x2 pivot counts by its
 * eigenvalue magnitudes). Return -1.0 for a NULL handle, no stored factor or a factor without
 * pivots.
 */
double kelvo_max_pivot(const kelvo_handle* h);
double kelvo_min_pivot(const kelvo_handle* h);

/*
 * Releases the handle and everything it owns, its values buffer included. kelvo_free(NULL) does
 * nothing; freeing a handle a second time is the caller's error.
 */
void kelvo_free(kelvo_handle* h);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_KELVO_H */
