# Several independent chains of the outbreak sampler: over-dispersed starts,
# independent random streams, run one after the other or in forked processes,
# and combined into one fit whose trace and sample matrices keep them apart.

# A random valid start: infection times drawn back from each host's first
# sample by the sampling interval, each host infected by a host chosen at
# random among those infected before it, the estimated parameters jittered
# about their starts, the minitrees drawn from their prior.
random_start <- function(dat, par, settings) {
  est <- settings$estimate
  jitter <- function(x, sd) x * exp(stats::rnorm(1, 0, sd))
  for (p in intersect(c("mu", "slope", "R"), est)) par[[p]] <- jitter(par[[p]], 0.5)
  if ("generation" %in% est) par[["generation_mean"]] <- jitter(par[["generation_mean"]], 0.2)
  if ("sampling" %in% est) par[["sampling_mean"]] <- jitter(par[["sampling_mean"]], 0.2)
  om <- outbreak_constants(dat, settings)
  H <- om$H
  for (try in 1:100) {
    ss <- om$sampling_shape
    t <- om$first - stats::rgamma(H, ss, ss / par[["sampling_mean"]])
    o <- order(t)
    if (any(diff(t[o]) <= 0)) next
    inf <- integer(H)
    for (k in seq_along(o)[-1L]) inf[o[k]] <- o[sample.int(k - 1L, 1L)]
    v <- transmission_skeleton(om, inf, t, dat$times)
    for (h in seq_len(H)) {
      new <- NULL
      for (k in 1:100) if (!is.null(new <- redraw_minitree(v, h, t[h], om, par[["slope"]], inf))) break
      if (is.null(new)) break
      v <- new
    }
    if (!is.null(new) && is.null(embedding_problem(v, om))) return(list(v = v, par = par))
  }
  stop("could not draw a random starting state", call. = FALSE)
}

# Random streams for the chains: L'Ecuyer-CMRG streams seeded from `seed`
# (or from one draw of the caller's stream), one per chain. The caller's
# generator (kind and state) is left as it was, `seed` or not.
chain_streams <- function(chains, seed) {
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed)) {
    stop("`seed` must be a single number or NULL", call. = FALSE)
  }
  rng <- save_rng()
  on.exit(restore_rng(rng))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  s <- list(get(".Random.seed", envir = globalenv()))
  for (k in seq_len(chains - 1L)) s[[k + 1L]] <- parallel::nextRNGStream(s[[k]])
  s
}

# The caller's generator: its kinds, and its state when it has one.
save_rng <- function() {
  list(kind = RNGkind(), seed = get0(".Random.seed", envir = globalenv(), inherits = FALSE))
}

# Puts a saved generator back. Without a saved state the kinds are set back
# and the state removed, so that the next draw seeds afresh as it would
# have (the kind in use would otherwise stay the chains' one).
restore_rng <- function(rng) {
  k <- rng$kind
  RNGkind(k[1L], k[2L], k[3L])
  if (is.null(rng$seed)) rm(".Random.seed", envir = globalenv())
  else assign(".Random.seed", rng$seed, envir = globalenv())
}

# Evaluates `expr` with a chain's stream in R's generator, leaving the
# caller's generator as it was.
with_stream <- function(stream, expr) {
  rng <- save_rng()
  on.exit(restore_rng(rng))
  assign(".Random.seed", stream, envir = globalenv())
  expr
}

check_chains <- function(chains, cores) {
  chains <- check_count(chains, "chains", 1)
  cores <- check_count(cores, "cores", 1)
  if (cores > 1L && .Platform$OS.type == "windows") {
    stop("`cores` above 1 needs forked processes, which Windows does not have: use cores = 1",
         call. = FALSE)
  }
  list(chains = chains, cores = min(cores, chains))
}

# Several chains from random starts. Chains whose run was interrupted keep
# what they sampled; with cores above 1 an interrupt of this R session is
# passed on to the running chains, which return their samples so far.
outbreak_chains <- function(dat, par, settings, step, chains, cores, iterations, burnin,
                            progress, check) {
  streams <- chain_streams(chains, settings$seed)
  run_one <- function(k, show) {
    with_stream(streams[[k]], {
      s0 <- random_start(dat, par, settings)
      st <- outbreak_state(dat, s0$par, settings, v = s0$v)
      st$step <- step
      if (show && chains > 1L) cat(sprintf("chain %d of %d\n", k, chains), file = stderr())
      run_outbreak(st, iterations, burnin, show, check, chain = k, first = 0L)
    })
  }
  start <- proc.time()[["elapsed"]]
  fits <- if (cores == 1L) {
    out <- list()
    for (k in seq_len(chains)) {
      out[[k]] <- run_one(k, progress)
      # an interrupted chain stops the run: the chains after it are not started
      if (out[[k]]$last$iterations < iterations) break
    }
    out
  } else {
    forked_chains(chains, cores, function(k) run_one(k, progress && k == 1L))
  }
  fit <- combine_chains(fits)
  fit$seconds <- proc.time()[["elapsed"]] - start
  fit$settings$chains <- chains
  fit$settings$cores <- cores
  if (length(fits) < chains) {
    warning(sprintf("%d of %d chains were run before the interrupt", length(fits), chains),
            call. = FALSE)
  }
  fit
}

# Chains in forked processes, `cores` at a time. On an interrupt the chains
# still running are sent one, and their samples so far are collected.
forked_chains <- function(chains, cores, f) {
  fits <- vector("list", chains)
  warnings <- character(0)
  pending <- seq_len(chains)
  interrupted <- FALSE
  while (length(pending) && !interrupted) {
    batch <- pending[seq_len(min(cores, length(pending)))]
    pending <- setdiff(pending, batch)
    jobs <- lapply(batch, function(k) parallel::mcparallel({
      w <- character(0)
      fit <- withCallingHandlers(f(k), warning = function(e) {
        w <<- c(w, conditionMessage(e))
        invokeRestart("muffleWarning")
      })
      list(fit = fit, warnings = w)
    }))
    res <- tryCatch(parallel::mccollect(jobs), interrupt = function(e) NULL)
    if (is.null(res)) {
      interrupted <- TRUE
      # chains that finished meanwhile, then the others interrupted in turn
      res <- parallel::mccollect(jobs, wait = FALSE, timeout = 0.5)
      running <- Filter(function(j) !(as.character(j$pid) %in% names(res)), jobs)
      for (j in running) tools::pskill(j$pid, tools::SIGINT)
      res <- c(res, parallel::mccollect(running))
    }
    pid <- vapply(jobs, function(j) as.character(j$pid), "")
    for (i in seq_along(batch)) {
      r <- res[[pid[i]]]
      if (is.list(r) && inherits(r$fit, "tarnvole_outbreak")) {
        fits[[batch[i]]] <- r$fit
        warnings <- c(warnings, sprintf("chain %d: %s", batch[i], r$warnings))
      } else if (inherits(r, "try-error")) {
        stop(sprintf("chain %d failed: %s", batch[i], conditionMessage(attr(r, "condition"))),
             call. = FALSE)
      }
    }
  }
  for (w in warnings) warning(w, call. = FALSE)
  fits <- Filter(Negate(is.null), fits)
  if (!length(fits)) stop("interrupted before any chain returned samples", call. = FALSE)
  fits
}

# One fit of several chains: sample matrices side by side, chain after
# chain, traces stacked, acceptance pooled; `last` holds the last state of
# each chain.
combine_chains <- function(fits) {
  if (length(fits) == 1L) {
    fit <- fits[[1L]]
    fit$last <- list(fit$last)
    return(fit)
  }
  fit <- fits[[1L]]
  for (k in c("infectors", "infection_times")) fit[[k]] <- do.call(cbind, lapply(fits, `[[`, k))
  for (k in c("nodeparents", "nodetimes", "nodehost")) {
    fit$states[[k]] <- do.call(cbind, lapply(fits, function(f) f$states[[k]]))
  }
  fit$trace <- do.call(rbind, lapply(fits, `[[`, "trace"))
  rownames(fit$trace) <- NULL
  n <- Reduce(`+`, lapply(fits, function(f) f$acceptance$proposed))
  a <- Reduce(`+`, lapply(fits, function(f) f$acceptance$proposed * f$acceptance$rate))
  fit$acceptance$proposed <- n
  fit$acceptance$rate <- a / pmax(n, 1)
  fit$chain_seconds <- vapply(fits, `[[`, 0, "seconds")
  fit$last <- lapply(fits, `[[`, "last")
  fit
}

# The kept samples of chain k of a fit, as a fit of its own.
chain_fit <- function(fit, k) {
  cols <- which(fit$trace$chain == k)
  fit$infectors <- fit$infectors[, cols, drop = FALSE]
  fit$infection_times <- fit$infection_times[, cols, drop = FALSE]
  for (s in c("nodeparents", "nodetimes", "nodehost")) fit$states[[s]] <- fit$states[[s]][, cols, drop = FALSE]
  fit$trace <- fit$trace[cols, , drop = FALSE]
  fit$last <- fit$last[[k]]
  fit$seconds <- fit$chain_seconds[k] %||% fit$seconds
  fit
}

# A fit of several chains continued: every chain from its last state and
# its own random stream.
continue_chains <- function(fit, iterations, seed, progress, check) {
  chains <- length(fit$last)
  rng <- save_rng()
  on.exit(restore_rng(rng))
  streams <- if (!is.null(seed)) chain_streams(chains, seed) else NULL
  start <- proc.time()[["elapsed"]]
  fits <- lapply(seq_len(chains), function(k) {
    one <- chain_fit(fit, k)
    if (!is.null(streams)) one$last$random_seed <- streams[[k]]
    out <- continue_outbreak(one, iterations, NULL, progress, check)
    out$trace$chain <- as.integer(k)
    out
  })
  new <- combine_chains(fits)
  new$settings <- fit$settings
  new$seconds <- fit$seconds + proc.time()[["elapsed"]] - start
  new
}
