//! Flat C interface over Clarabel's `DefaultSolver<f64>`.
//!
//! The C++ bridge keeps one solver per cache and either rebuilds it or
//! overwrites its numbers in place. Everything here is `extern "C"`, takes raw
//! pointers with explicit lengths, never unwinds into C++ and never prints.

use clarabel::algebra::CscMatrix;
use clarabel::solver::{
    DefaultSettings, DefaultSolver, IPSolver, SolverStatus, SupportedConeT,
};
use std::os::raw::c_int;
use std::panic::{catch_unwind, AssertUnwindSafe};

/// Mirrors `vantrel_clarabel_settings` in `clarabel_shim.h`.
#[repr(C)]
pub struct VantrelClarabelSettings {
    pub max_iter: u32,
    pub time_limit: f64,
    pub verbose: bool,
    pub tol_gap_abs: f64,
    pub tol_gap_rel: f64,
    pub tol_feas: f64,
    pub reduced_tol_gap_abs: f64,
    pub reduced_tol_gap_rel: f64,
    pub reduced_tol_feas: f64,
    pub iterative_refinement_enable: bool,
    pub iterative_refinement_max_iter: u32,
    pub max_threads: u32,
    pub direct_solve_method: i32,
}

/// Mirrors `vantrel_clarabel_cone`: kind 0 is the zero cone, anything else
/// the nonnegative orthant.
#[repr(C)]
pub struct VantrelClarabelCone {
    pub kind: i32,
    pub dim: u64,
}

/// Mirrors `vantrel_clarabel_csc`: a compressed-column matrix whose index
/// arrays the caller keeps alive for the duration of the call.
#[repr(C)]
pub struct VantrelClarabelCsc {
    pub rows: u64,
    pub cols: u64,
    pub colptr: *const i64,
    pub rowval: *const i64,
    pub nzval: *const f64,
    pub nnz: u64,
}

/// Mirrors `vantrel_clarabel_info`: the scalar part of the solution record.
#[repr(C)]
pub struct VantrelClarabelInfo {
    pub status: i32,
    pub obj_val: f64,
    pub solve_time: f64,
    pub iterations: u32,
    pub r_prim: f64,
    pub r_dual: f64,
}

pub struct VantrelClarabelSolver {
    inner: DefaultSolver<f64>,
}

unsafe fn slice<'a, T>(ptr: *const T, len: usize) -> &'a [T] {
    if len == 0 || ptr.is_null() {
        &[]
    } else {
        std::slice::from_raw_parts(ptr, len)
    }
}

unsafe fn to_csc(desc: &VantrelClarabelCsc) -> Option<CscMatrix<f64>> {
    let rows = usize::try_from(desc.rows).ok()?;
    let cols = usize::try_from(desc.cols).ok()?;
    let nnz = usize::try_from(desc.nnz).ok()?;
    if desc.colptr.is_null() {
        return None;
    }
    let colptr = slice(desc.colptr, cols.checked_add(1)?)
        .iter()
        .map(|&v| usize::try_from(v).ok())
        .collect::<Option<Vec<usize>>>()?;
    let rowval = slice(desc.rowval, nnz)
        .iter()
        .map(|&v| usize::try_from(v).ok())
        .collect::<Option<Vec<usize>>>()?;
    let nzval = slice(desc.nzval, nnz).to_vec();
    if rowval.len() != nnz || nzval.len() != nnz || colptr[cols] != nnz {
        return None;
    }
    if colptr.windows(2).any(|w| w[0] > w[1]) {
        return None;
    }
    let matrix = CscMatrix { m: rows, n: cols, colptr, rowval, nzval };
    // Clarabel panics deep inside on malformed patterns; refuse them here.
    matrix.check_format().ok()?;
    Some(matrix)
}

fn to_settings(s: &VantrelClarabelSettings) -> Option<DefaultSettings<f64>> {
    let mut settings = DefaultSettings::<f64>::default();
    settings.max_iter = s.max_iter;
    settings.time_limit = s.time_limit;
    settings.verbose = s.verbose;
    settings.tol_gap_abs = s.tol_gap_abs;
    settings.tol_gap_rel = s.tol_gap_rel;
    settings.tol_feas = s.tol_feas;
    settings.reduced_tol_gap_abs = s.reduced_tol_gap_abs;
    settings.reduced_tol_gap_rel = s.reduced_tol_gap_rel;
    settings.reduced_tol_feas = s.reduced_tol_feas;
    settings.iterative_refinement_enable = s.iterative_refinement_enable;
    settings.iterative_refinement_max_iter = s.iterative_refinement_max_iter;
    settings.max_threads = s.max_threads;
    // Named explicitly: with faer compiled in, Clarabel's "auto" would pick
    // faer for some problems, which would change the results of callers that
    // never asked for it.
    settings.direct_solve_method = match s.direct_solve_method {
        0 => "qdldl",
        1 => "faer",
        _ => return None,
    }
    .to_string();
    // In-place updates are refused by Clarabel once presolve or zero dropping
    // has changed the problem's structure.
    settings.presolve_enable = false;
    settings.input_sparse_dropzeros = false;
    Some(settings)
}

/// Builds a solver; returns null when Clarabel refuses the data or the
/// settings (an unknown direct solve method) or panics.
///
/// # Safety
/// Every pointer must be valid for the length given beside it.
#[no_mangle]
pub unsafe extern "C" fn vantrel_clarabel_new(
    p: *const VantrelClarabelCsc,
    q: *const f64,
    a: *const VantrelClarabelCsc,
    b: *const f64,
    cones: *const VantrelClarabelCone,
    cone_count: u64,
    settings: *const VantrelClarabelSettings,
) -> *mut VantrelClarabelSolver {
    if p.is_null() || a.is_null() || settings.is_null() {
        return std::ptr::null_mut();
    }
    let built = catch_unwind(AssertUnwindSafe(|| -> Option<Box<VantrelClarabelSolver>> {
        let p = to_csc(&*p)?;
        let a = to_csc(&*a)?;
        let q = slice(q, p.n).to_vec();
        let b = slice(b, a.m).to_vec();
        if q.len() != p.n || b.len() != a.m {
            return None;
        }
        let cone_count = usize::try_from(cone_count).ok()?;
        let cones = slice(cones, cone_count)
            .iter()
            .map(|c| {
                let dim = usize::try_from(c.dim).ok()?;
                Some(if c.kind == 0 {
                    SupportedConeT::ZeroConeT(dim)
                } else {
                    SupportedConeT::NonnegativeConeT(dim)
                })
            })
            .collect::<Option<Vec<_>>>()?;
        let inner =
            DefaultSolver::new(&p, &q, &a, &b, &cones, to_settings(&*settings)?).ok()?;
        Some(Box::new(VantrelClarabelSolver { inner }))
    }));
    match built {
        Ok(Some(solver)) => Box::into_raw(solver),
        _ => std::ptr::null_mut(),
    }
}

/// Overwrites the numbers of P, A, q and b, keeping the sparsity pattern the
/// solver was built with. Returns 0 on success.
///
/// # Safety
/// `solver` must come from `vantrel_clarabel_new`; arrays must hold the given
/// lengths.
#[no_mangle]
pub unsafe extern "C" fn vantrel_clarabel_update(
    solver: *mut VantrelClarabelSolver,
    p_values: *const f64,
    p_len: u64,
    a_values: *const f64,
    a_len: u64,
    q: *const f64,
    q_len: u64,
    b: *const f64,
    b_len: u64,
) -> c_int {
    if solver.is_null() {
        return -1;
    }
    let solver = &mut *solver;
    let outcome = catch_unwind(AssertUnwindSafe(|| -> Option<()> {
        let p = slice(p_values, usize::try_from(p_len).ok()?).to_vec();
        let a = slice(a_values, usize::try_from(a_len).ok()?).to_vec();
        let q = slice(q, usize::try_from(q_len).ok()?).to_vec();
        let b = slice(b, usize::try_from(b_len).ok()?).to_vec();
        // An empty vector means "no change" to Clarabel, which is exactly
        // right for a matrix with no stored values or a vector of length 0.
        solver.inner.update_P(&p).ok()?;
        solver.inner.update_A(&a).ok()?;
        solver.inner.update_q(&q).ok()?;
        solver.inner.update_b(&b).ok()?;
        Some(())
    }));
    match outcome {
        Ok(Some(())) => 0,
        _ => -1,
    }
}

fn status_code(status: SolverStatus) -> i32 {
    status as i32
}

/// Runs the interior-point iterations and reports the scalar results.
/// Returns 0 on success, -1 when the solver panicked.
///
/// # Safety
/// `solver` must come from `vantrel_clarabel_new`; `info` must be writable.
#[no_mangle]
pub unsafe extern "C" fn vantrel_clarabel_solve(
    solver: *mut VantrelClarabelSolver,
    info: *mut VantrelClarabelInfo,
) -> c_int {
    if solver.is_null() || info.is_null() {
        return -1;
    }
    let solver = &mut *solver;
    let outcome = catch_unwind(AssertUnwindSafe(|| {
        solver.inner.solve();
        let s = &solver.inner.solution;
        VantrelClarabelInfo {
            status: status_code(s.status),
            obj_val: s.obj_val,
            solve_time: s.solve_time,
            iterations: s.iterations,
            r_prim: s.r_prim,
            r_dual: s.r_dual,
        }
    }));
    match outcome {
        Ok(result) => {
            *info = result;
            0
        }
        Err(_) => -1,
    }
}

/// Length of the primal solution vector.
///
/// # Safety
/// `solver` must come from `vantrel_clarabel_new`.
#[no_mangle]
pub unsafe extern "C" fn vantrel_clarabel_solution_len(solver: *const VantrelClarabelSolver) -> u64 {
    if solver.is_null() {
        return 0;
    }
    (*solver).inner.solution.x.len() as u64
}

/// Copies up to `len` entries of the vector `pick` selects from the
/// solver's solution into `out`; returns the number copied (0 for a null
/// solver or `out`).
///
/// # Safety
/// `solver` must be null or come from `vantrel_clarabel_new`; `out` must be
/// null or writable for `len` doubles.
unsafe fn copy_solution(
    solver: *const VantrelClarabelSolver,
    out: *mut f64,
    len: u64,
    pick: fn(&VantrelClarabelSolver) -> &[f64],
) -> u64 {
    if solver.is_null() || out.is_null() {
        return 0;
    }
    let values = pick(&*solver);
    let count = values.len().min(len as usize);
    std::ptr::copy_nonoverlapping(values.as_ptr(), out, count);
    count as u64
}

/// Copies up to `len` entries of the primal solution into `out`; returns the
/// number copied.
///
/// # Safety
/// `out` must be writable for `len` doubles.
#[no_mangle]
pub unsafe extern "C" fn vantrel_clarabel_solution_x(
    solver: *const VantrelClarabelSolver,
    out: *mut f64,
    len: u64,
) -> u64 {
    copy_solution(solver, out, len, |s| &s.inner.solution.x)
}

/// Copies up to `len` entries of the dual solution z (one per constraint
/// row) into `out`; returns the number copied.
///
/// # Safety
/// `out` must be writable for `len` doubles.
#[no_mangle]
pub unsafe extern "C" fn vantrel_clarabel_solution_z(
    solver: *const VantrelClarabelSolver,
    out: *mut f64,
    len: u64,
) -> u64 {
    copy_solution(solver, out, len, |s| &s.inner.solution.z)
}

/// Releases a solver built by `vantrel_clarabel_new`; null is ignored.
///
/// # Safety
/// `solver` must come from `vantrel_clarabel_new` and not be used afterwards.
#[no_mangle]
pub unsafe extern "C" fn vantrel_clarabel_free(solver: *mut VantrelClarabelSolver) {
    if !solver.is_null() {
        drop(Box::from_raw(solver));
    }
}
