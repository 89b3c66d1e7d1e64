## The peers of the outbreak sampler, run on a simulated outbreak, and the
## recovery and speed measures that compare them with it.
##
## source("bench/peers.R") defines:
##   run_outbreaker2(sim, iterations = 10000, thin = 10, burnin = iterations %/% 10,
##                   seed = NULL, find_import = FALSE, fix_kappa = TRUE,
##                   fix_pi = TRUE, config = list())
##   run_transphylo(sim, iterations = 10000, thin = 10, burnin = iterations %/% 10,
##                  seed = NULL, pi = 0.99, args = list())
##   metrics(infectors, infection_times, truth, seconds, bins = 10, level = 0.99)
##   calibration(pairs, bins = 10, level = 0.99)
##   log_posterior_ess(run, target = 200)
##   discretise_gamma(shape, mean, max_days = NULL)
##
## A simulated outbreak `sim` has the layout of the package's
## simulate_outbreak(): sim$data$sequences (DNAbin, rows = samples),
## sim$data$times and sim$data$hosts (named by sample), sim$truth$hosts (host
## order 1..H), $infectors (infector's host index, 0 for the index case),
## $infection_times, $phylogeny (dated phylo, tips = samples) and $parameters
## (generation_mean, sampling_mean, generation_shape, sampling_shape, ...).
##
## Both runners return a list with
##   infectors        hosts x kept samples, integer host index of the
##                    infector, 0 for the index case, NA for an infector the
##                    peer puts outside the sampled hosts (TransPhylo's
##                    unsampled hosts);
##   infection_times  hosts x kept samples, in the simulation's days;
##   log_posterior    one value per kept sample;
##   seconds          elapsed seconds of the peer's own run (data set-up and
##                    sampler; the extraction of the samples into the
##                    matrices is not counted);
##   cpu_seconds      the process's CPU seconds over the same span (on a
##                    shared machine elapsed time includes waiting for the
##                    core);
##   iterations, thin, burnin, kept_iterations (iterations after burn-in),
##   peer, settings.
## Row names of both matrices are the host names, in sim$truth$hosts order.
##
## Pin the process to one core: taskset -c K Rscript ... (the machine may be
## shared; the driver scripts record the core they were given).

## Daily discretisation of a Gamma(shape, mean) interval as outbreaker2 wants
## it: element d is the probability of a delay of d days, d = 1, 2, ...; the
## delay is the interval rounded to whole days, and the mass below 1.5 days
## goes to day 1 (outbreaker2 has no zero delay).
discretise_gamma <- function(shape, mean, max_days = NULL) {
  scale <- mean / shape
  if (is.null(max_days))
    max_days <- ceiling(stats::qgamma(1 - 1e-10, shape, scale = scale)) + 1
  upper <- stats::pgamma(seq_len(max_days) + 0.5, shape, scale = scale)
  p <- diff(c(0, upper))
  p / sum(p)
}

## One sample per host: the peers' models have one sequence per case. With
## several samples per host the earliest one stands for its host.
one_sample_per_host <- function(sim) {
  hosts <- sim$truth$hosts
  s_host <- sim$data$hosts[names(sim$data$times)]
  if (anyNA(s_host) || !all(hosts %in% s_host))
    stop("every host of sim$truth$hosts needs a sample in sim$data$hosts")
  times <- sim$data$times
  pick <- vapply(hosts, function(h) {
    s <- names(times)[s_host == h]
    s[which.min(times[s])]
  }, character(1))
  if (length(times) > length(hosts))
    warning("several samples per host: the earliest sample of each host is used")
  pick
}

.param <- function(sim, name) {
  p <- sim$truth$parameters
  v <- if (!is.null(sim$truth[[name]])) sim$truth[[name]] else p[[name]]
  if (is.null(v) || !is.finite(v)) stop("sim$truth$parameters lacks ", name)
  as.numeric(v)
}

## outbreaker2's own starting tree (seqTrack) makes every case on the first
## sampling day an imported case, and its moves never change the number of
## imported cases: with two samples on the first day (common once dates are
## rounded to days) the chain would hold two index cases throughout. This
## start has exactly one: the same seqTrack tree (each case's infector the
## genetically closest case sampled on an earlier day), with the other cases of
## the first day hung from the one closest to them all; infection times
## outbreaker2's default (the most likely sampling delay before each date),
## the index case one day earlier so that every infector precedes its infectee.
outbreaker2_single_index_start <- function(dates, dna, f_dens) {
  D <- as.matrix(ape::dist.dna(dna, model = "N"))
  first <- which(dates == min(dates))
  root <- first[which.min(rowSums(D[first, first, drop = FALSE]))]
  alpha <- vapply(seq_along(dates), function(i) {
    if (i == root) return(NA_integer_)
    if (dates[i] == min(dates)) return(as.integer(root))
    earlier <- which(dates < dates[i])
    as.integer(earlier[which.min(D[earlier, i])])
  }, integer(1))
  t_inf <- as.integer(dates - which.max(f_dens) + 1L)
  t_inf[root] <- t_inf[root] - 1L
  list(alpha = alpha, t_inf = t_inf)
}

## outbreaker2 with the true generation and sampling intervals, discretised
## daily; dates are the sampling times rounded to days. Its model has each
## case infected by a sampled case, kappa generations apart, each of them
## reported with probability pi: for these complete, fully sampled outbreaks
## kappa is held at 1 and pi at 1 (fix_kappa, fix_pi), and the search for
## imported cases is off (find_import = FALSE: exactly one index case), which
## is the model the outbreaks were drawn from. mu (per site per generation)
## is estimated with outbreaker2's default prior. With find_import = FALSE
## the chain starts from outbreaker2_single_index_start(). `config` overrides
## any of create_config()'s settings.
run_outbreaker2 <- function(sim, iterations = 10000, thin = 10,
                            burnin = iterations %/% 10, seed = NULL,
                            find_import = FALSE, fix_kappa = TRUE,
                            fix_pi = TRUE, config = list()) {
  if (!requireNamespace("outbreaker2", quietly = TRUE))
    stop("outbreaker2 is not installed: run bench/install_peers.sh")
  stopifnot(iterations >= thin, burnin >= 0, burnin < iterations)
  hosts <- sim$truth$hosts
  pick <- one_sample_per_host(sim)
  dates <- stats::setNames(as.integer(round(sim$data$times[pick])), hosts)
  dna <- as.matrix(sim$data$sequences)[pick, , drop = FALSE]
  rownames(dna) <- hosts
  span <- diff(range(dates))
  w <- discretise_gamma(.param(sim, "generation_shape"),
                        .param(sim, "generation_mean"))
  f <- discretise_gamma(.param(sim, "sampling_shape"),
                        .param(sim, "sampling_mean"))
  cfg <- list(n_iter = iterations, sample_every = thin,
              find_import = find_import, pb = FALSE,
              min_date = -ceiling(length(f) + 1))
  if (!find_import) {
    init <- outbreaker2_single_index_start(dates, dna, f)
    cfg$init_tree <- init$alpha
    cfg$init_t_inf <- init$t_inf
  }
  if (fix_kappa) cfg <- c(cfg, list(move_kappa = FALSE, init_kappa = 1L,
                                    max_kappa = 1L))
  if (fix_pi) cfg <- c(cfg, list(move_pi = FALSE, init_pi = 1))
  cfg[names(config)] <- config
  if (!is.null(seed)) set.seed(seed)
  t0 <- proc.time()
  data <- outbreaker2::outbreaker_data(dates = dates, dna = dna,
                                       w_dens = w, f_dens = f)
  conf <- do.call(outbreaker2::create_config, c(cfg, list(data = data)))
  res <- outbreaker2::outbreaker(data = data, config = conf)
  spent <- proc.time() - t0

  res <- as.data.frame(res)
  keep <- res$step > burnin
  alpha <- as.matrix(res[keep, paste0("alpha_", seq_along(hosts)), drop = FALSE])
  alpha[is.na(alpha)] <- 0L
  tinf <- as.matrix(res[keep, paste0("t_inf_", seq_along(hosts)), drop = FALSE])
  infectors <- t(alpha); storage.mode(infectors) <- "integer"
  infection_times <- t(tinf); storage.mode(infection_times) <- "double"
  dimnames(infectors) <- dimnames(infection_times) <- list(hosts, NULL)
  list(peer = "outbreaker2", infectors = infectors,
       infection_times = infection_times,
       log_posterior = res$post[keep], seconds = spent[["elapsed"]],
       cpu_seconds = spent[["user.self"]] + spent[["sys.self"]],
       iterations = iterations, thin = thin, burnin = burnin,
       kept_iterations = iterations - burnin,
       index_cases = colSums(infectors == 0L),
       settings = c(cfg[setdiff(names(cfg), "pb")],
                    list(dates_span = span, w_days = length(w),
                         f_days = length(f))))
}

## TransPhylo on the TRUE dated phylogeny: the best case of inferring the
## transmission tree after the phylogeny. Generation and sampling intervals
## are the true Gamma distributions (shape, scale); the sampling proportion
## is held at `pi` (all hosts are sampled, and TransPhylo needs pi < 1);
## the within-host Neg and the offspring distribution's r are estimated as
## TransPhylo does by default. Its unsampled hosts have no counterpart among
## ours: an infector among them is NA in $infectors, and $unsampled_share is
## the posterior mass on such infectors. `args` overrides inferTTree's
## arguments.
run_transphylo <- function(sim, iterations = 10000, thin = 10,
                           burnin = iterations %/% 10, seed = NULL,
                           pi = 0.99, args = list()) {
  if (!requireNamespace("TransPhylo", quietly = TRUE))
    stop("TransPhylo is not installed: run bench/install_peers.sh")
  stopifnot(iterations >= thin, burnin >= 0, burnin < iterations,
            pi > 0, pi < 1)
  hosts <- sim$truth$hosts
  tr <- sim$truth$phylogeny
  if (length(tr$tip.label) != length(hosts))
    stop("TransPhylo takes one sample per host; the phylogeny has ",
         length(tr$tip.label), " tips for ", length(hosts), " hosts")
  tip_host <- unname(sim$data$hosts[tr$tip.label])
  if (anyNA(tip_host) || anyDuplicated(tip_host))
    stop("the phylogeny's tips must be the samples, one per host")
  tr <- ape::collapse.singles(tr)          # infection nodes are pass-through
  last <- max(sim$data$times[tr$tip.label])
  ga <- .param(sim, "generation_shape"); gm <- .param(sim, "generation_mean")
  sa <- .param(sim, "sampling_shape");   sm <- .param(sim, "sampling_mean")
  call_args <- list(w.shape = ga, w.scale = gm / ga,
                    ws.shape = sa, ws.scale = sm / sa,
                    mcmcIterations = iterations, thinning = thin,
                    startPi = pi, updatePi = FALSE, dateT = Inf)
  call_args[names(args)] <- args
  known <- names(formals(TransPhylo::inferTTree))
  if (!all(names(call_args) %in% known))
    stop("this TransPhylo's inferTTree lacks: ",
         paste(setdiff(names(call_args), known), collapse = ", "))
  if ("verbose" %in% known) call_args$verbose <- FALSE
  if (!is.null(seed)) set.seed(seed)
  t0 <- proc.time()
  ptree <- TransPhylo::ptreeFromPhylo(tr, dateLastSample = last)
  record <- do.call(TransPhylo::inferTTree, c(list(ptree), call_args))
  spent <- proc.time() - t0

  kept <- record[seq_along(record) * thin > burnin]
  H <- length(hosts)
  infectors <- matrix(NA_integer_, H, length(kept), dimnames = list(hosts, NULL))
  infection_times <- matrix(NA_real_, H, length(kept), dimnames = list(hosts, NULL))
  logpost <- numeric(length(kept))
  for (k in seq_along(kept)) {
    tt <- TransPhylo::extractTTree(kept[[k]]$ctree)
    ## Releases differ: a list (ttree, nam) or the bare ttree matrix whose
    ## first rows follow the ptree's sample order.
    if (is.matrix(tt)) tt <- list(ttree = tt, nam = NULL)
    nam <- if (is.null(tt$nam)) ptree$nam else tt$nam
    n <- length(nam)
    row <- match(tip_host[match(nam, tr$tip.label)], hosts)
    v <- tt$ttree[seq_len(n), 3]
    inf <- ifelse(v == 0, 0L,
                  ifelse(v <= n, row[pmin(pmax(v, 1), n)], NA_integer_))
    infectors[row, k] <- as.integer(inf)
    infection_times[row, k] <- tt$ttree[seq_len(n), 1]
    logpost[k] <- kept[[k]]$pTTree + kept[[k]]$pPTree
  }
  list(peer = "TransPhylo", infectors = infectors,
       infection_times = infection_times, log_posterior = logpost,
       seconds = spent[["elapsed"]],
       cpu_seconds = spent[["user.self"]] + spent[["sys.self"]],
       iterations = iterations, thin = thin,
       burnin = burnin, kept_iterations = iterations - burnin,
       unsampled_share = mean(is.na(infectors)),
       index_cases = colSums(infectors == 0L, na.rm = TRUE),
       settings = call_args)
}

## Calibration of infector probabilities over (host, candidate) pairs, the
## candidates being every other host and "index" (0): pairs are binned by
## their posterior share; each bin gives the mean stated share, the observed
## fraction that is true and a `level` Clopper-Pearson interval for it.
## `pairs` is a data frame with columns share and true (metrics()$pairs, or
## several of them bound together over replicates).
calibration <- function(pairs, bins = 10, level = 0.99) {
  breaks <- seq(0, 1, length.out = bins + 1)
  bin <- cut(pairs$share, breaks, include.lowest = TRUE, right = FALSE)
  out <- lapply(seq_len(bins), function(b) {
    inb <- as.integer(bin) == b
    n <- sum(inb)
    if (n == 0)
      return(data.frame(lower = breaks[b], upper = breaks[b + 1], n = 0L,
                        stated = NA, observed = NA, ci_low = NA,
                        ci_high = NA, inside = NA))
    x <- sum(pairs$true[inb])
    ci <- stats::binom.test(x, n, conf.level = level)$conf.int
    stated <- mean(pairs$share[inb])
    data.frame(lower = breaks[b], upper = breaks[b + 1], n = n,
               stated = stated, observed = x / n,
               ci_low = ci[1], ci_high = ci[2],
               inside = stated >= ci[1] && stated <= ci[2])
  })
  do.call(rbind, out)
}

## Recovery and speed of one run against the truth.
##   accuracy        share of hosts whose most probable infector is the true
##                   one (ties: the first candidate in order index, 1..H);
##   mean_true_prob  mean over hosts of the posterior share of the true
##                   infector;
##   unsampled_share posterior mass on infectors outside the sampled hosts
##                   (NA entries), over all hosts and samples;
##   calibration     calibration(pairs) for this run; `pairs` is kept so
##                   that replicates can be pooled;
##   ess             coda::effectiveSize of each host's infection time;
##   ess_median, ess_per_second (median over hosts / seconds).
metrics <- function(infectors, infection_times, truth, seconds,
                    bins = 10, level = 0.99) {
  hosts <- truth$hosts
  H <- length(hosts)
  if (!all(hosts %in% rownames(infectors)) ||
      !all(hosts %in% rownames(infection_times)))
    stop("infectors and infection_times need a row for every host")
  infectors <- infectors[hosts, , drop = FALSE]
  infection_times <- infection_times[hosts, , drop = FALSE]
  K <- ncol(infectors)
  true_inf <- as.integer(truth$infectors[hosts])
  ## share[i, c + 1]: posterior share of candidate c (0 = index) for host i
  share <- t(apply(infectors, 1, function(x)
    tabulate(x[!is.na(x)] + 1L, nbins = H + 1L) / K))
  mode <- max.col(share, ties.method = "first") - 1L
  p_true <- share[cbind(seq_len(H), true_inf + 1L)]
  pairs <- expand.grid(candidate = 0:H, host = seq_len(H))
  pairs <- pairs[pairs$candidate != pairs$host, c("host", "candidate")]
  pairs$share <- share[cbind(pairs$host, pairs$candidate + 1L)]
  pairs$true <- true_inf[pairs$host] == pairs$candidate
  ess <- coda::effectiveSize(coda::mcmc(t(infection_times)))
  names(ess) <- hosts
  list(accuracy = mean(mode == true_inf),
       mean_true_prob = mean(p_true),
       unsampled_share = mean(is.na(infectors)),
       calibration = calibration(pairs, bins, level),
       pairs = pairs,
       ess = ess,
       ess_median = stats::median(ess),
       ess_per_second = stats::median(ess) / seconds,
       seconds = seconds,
       samples = K)
}

## Effective sample size of a run's log-posterior over its kept samples, and
## a first estimate of the iterations (after burn-in) that give `target`.
log_posterior_ess <- function(run, target = 200) {
  ess <- unname(coda::effectiveSize(coda::mcmc(run$log_posterior)))
  c(ess = ess, iterations_for_target =
      if (ess > 0) ceiling(run$kept_iterations * target / ess) else Inf,
    seconds_for_target =
      if (ess > 0) run$seconds * (run$kept_iterations * target / ess) /
                   run$iterations else Inf)
}
