#pragma once

// Flat C interface of the project's Clarabel shim crate (src/lib.rs). Private
// to the solver bridge; the layouts must match the #[repr(C)] records there.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vantrel_clarabel_solver vantrel_clarabel_solver;

typedef struct {
  uint32_t max_iter;
  double time_limit;
  bool verbose;
  double tol_gap_abs;
  double tol_gap_rel;
  double tol_feas;
  double reduced_tol_gap_abs;
  double reduced_tol_gap_rel;
  double reduced_tol_feas;
  bool iterative_refinement_enable;
  uint32_t iterative_refinement_max_iter;
  uint32_t max_threads;
  int32_t direct_solve_method;  // 0 QDLDL, 1 faer's supernodal LDL
} vantrel_clarabel_settings;

typedef struct {
  int32_t kind;  // 0 zero cone, anything else nonnegative cone
  uint64_t dim;
} vantrel_clarabel_cone;

typedef struct {
  uint64_t rows;
  uint64_t cols;
  const int64_t* colptr;  // cols + 1 entries
  const int64_t* rowval;  // nnz entries, may be null when nnz is 0
  const double* nzval;    // nnz entries, may be null when nnz is 0
  uint64_t nnz;
} vantrel_clarabel_csc;

typedef struct {
  int32_t status;
  double obj_val;
  double solve_time;
  uint32_t iterations;
  double r_prim;
  double r_dual;
} vantrel_clarabel_info;

// Null when Clarabel refuses the data (malformed pattern, dimension mismatch)
// or panics while building.
vantrel_clarabel_solver* vantrel_clarabel_new(const vantrel_clarabel_csc* p, const double* q,
                                              const vantrel_clarabel_csc* a, const double* b,
                                              const vantrel_clarabel_cone* cones, uint64_t cone_count,
                                              const vantrel_clarabel_settings* settings);

// 0 on success; the sparsity patterns must be those the solver was built with.
int vantrel_clarabel_update(vantrel_clarabel_solver* solver, const double* p_values, uint64_t p_len,
                            const double* a_values, uint64_t a_len, const double* q, uint64_t q_len,
                            const double* b, uint64_t b_len);

// 0 on success, -1 when the solver panicked.
int vantrel_clarabel_solve(vantrel_clarabel_solver* solver, vantrel_clarabel_info* info);

uint64_t vantrel_clarabel_solution_len(const vantrel_clarabel_solver* solver);
uint64_t vantrel_clarabel_solution_x(const vantrel_clarabel_solver* solver, double* out, uint64_t len);
// The dual solution z, one entry per constraint row.
uint64_t vantrel_clarabel_solution_z(const vantrel_clarabel_solver* solver, double* out, uint64_t len);

void vantrel_clarabel_free(vantrel_clarabel_solver* solver);

#ifdef __cplusplus
}
#endif
