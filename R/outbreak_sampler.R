# The outbreak sampler: data checks, the starting state, the Markov chain
# and the result.

outbreak_params <- c("mu", "slope", "generation_mean", "sampling_mean", "R")
estimable <- c("mu", "slope", "R", "generation", "sampling")

#' Infer who infected whom, with the phylogeny, from sequences and dates
#'
#' A Markov chain Monte Carlo sampler of the joint posterior of the
#' transmission tree (who infected whom, and when) and the phylogeny of the
#' sampled sequences embedded in it, with the model's parameters.
#'
#' The model: each host was infected by one other (the index case by none)
#' after a generation interval drawn from a gamma distribution, and sampled
#' first after a sampling interval from another gamma distribution; each
#' host infects others as a Poisson process of intensity `R g(tau)` (g the
#' generation density). Within a host the pathogen population grows
#' linearly from one lineage at infection (`N(tau) = slope * tau`), and the
#' lineages of its samples and of the hosts it infected coalesce under that
#' coalescent, all of them before its infection (a complete bottleneck).
#' Sequences evolve along the phylogeny under the Jukes-Cantor model, with
#' events at rate `mu` per site and unit of time (substitutions at `0.75 mu`).
#'
#' What it assumes and does not cover yet: every host of the outbreak was
#' sampled (no unsampled hosts), the outbreak is over (complete), one
#' lineage passes at each transmission, within-host growth is linear, and
#' sites evolve under Jukes-Cantor with one rate.
#'
#' The chain moves the infection times (slides, and a random walk with the
#' host's minitree drawn afresh from its prior), the infectors (an
#' infection hung in the minitree of another host infected earlier), where
#' on the phylogeny each transmission sits, the exchange of an infector and
#' its infectee (which moves the index case), either with both minitrees
#' drawn afresh or in place on the phylogeny, the within-host phylogeny
#' (coalescence times, which carry along the infections on the branches
#' they join, and branches pruned and hung again where the coalescent puts
#' them), the rate `mu` (random walk on its log), the slope (jointly with
#' the deepest coalescences, jointly with the infection times with the
#' phylogeny kept, and by Gibbs updates), and the interval means
#' and `R` by Gibbs updates. Every proposal that changes the phylogeny,
#' and every undo, is an incremental likelihood update; moves of infections
#' along their branches leave the likelihood as it is and are accepted on
#' the prior. Step sizes adapt during burn-in only.
#'
#' Times are kept as offsets from an origin, the first sampling time (or
#' date): `fit$origin + fit$infection_times` are the infection times on the
#' input's scale.
#'
#' @param sequences The aligned sequences, one per sample: an ape `DNAbin`
#'   matrix, a phangorn `phyDat` object or a character matrix with sample
#'   names as row names. Characters other than a, c, g, t are taken as
#'   undetermined (IUPAC ambiguity codes, gaps, `n`, `?`); anything else is
#'   an error. Or a fit from a previous call, whose chain then continues.
#' @param times Sampling times, named by sample: numbers (days, say) or
#'   `Date`s.
#' @param hosts The host of each sample, named by sample (an unnamed vector
#'   is taken in the order of `times`). `NULL`: each sample is its own host,
#'   named after it.
#' @param generation,sampling The gamma distributions of the generation
#'   interval (infector's infection to infectee's infection) and the sampling
#'   interval (infection to first sample): `c(shape = , mean = )`. The shape
#'   is fixed; the mean is fixed, or the centre of its prior when
#'   `"generation"` or `"sampling"` is in `estimate`.
#' @param mu Substitution rate (events per site and unit of time): fixed,
#'   or the start of the chain when `"mu"` is in `estimate`. `NULL`: a crude
#'   estimate from the sequences' distances and the sampling times.
#' @param slope Within-host growth of the effective population size, fixed
#'   or a start.
#' @param R Mean number of hosts infected by each host, fixed or a start.
#' @param estimate Which of `"mu"`, `"slope"`, `"R"`, `"generation"`,
#'   `"sampling"` to estimate (the others are fixed).
#' @param priors The priors of the estimated parameters, from
#'   [outbreak_priors()].
#' @param iterations Iterations kept after burn-in (each thinned to one
#'   sample in `thin`). An iteration proposes each move about once per host
#'   (per sample for the within-host moves) and updates each parameter.
#' @param thin Keep every `thin`-th iteration.
#' @param burnin Iterations run first, not kept, during which step sizes
#'   adapt.
#' @param seed A seed for R's random-number generator, for a reproducible
#'   chain; the generator's state outside the call is restored. `NULL` uses
#'   the current stream.
#' @param progress Show a progress bar with the acceptance and the
#'   log-posterior.
#' @param check Check after every move that the state is a valid embedding,
#'   that the stored log-likelihood equals a fresh evaluation bit for bit
#'   (once brought up to the moves that left it as it was, which must leave
#'   it unchanged up to rounding) (slow; for testing).
#' @param likelihood Set to `FALSE` to sample from the prior (the sequences
#'   are then ignored; for testing).
#' @param chains Number of independent chains, each from its own random
#'   start (infection times drawn back from the first samples, infectors
#'   chosen at random among the hosts infected earlier, estimated parameters
#'   jittered) and its own L'Ecuyer-CMRG random stream (from `seed`). The
#'   result keeps them apart in `trace$chain` and in the matching columns of
#'   the sample matrices; [summary.tarnvole_outbreak()] compares them. With
#'   one chain (the default) the start is built from the data: infection
#'   times one sampling mean before the first samples, each host infected by
#'   the closest host (fewest differences) infected before it.
#' @param cores Chains run at the same time, in forked processes
#'   (`parallel`; not on Windows). An interrupt then reaches the running
#'   chains, which return their samples so far; with one core, an interrupt
#'   ends the current chain with its samples and starts no further chain.
#' @param ... Not for use: an argument of any other name (a misspelt one,
#'   say) is an error, not ignored.
#' @return An object of class `tarnvole_outbreak`: a list with
#'   `infectors` (an integer matrix, hosts by kept samples, of each host's
#'   infector as a row number, 0 for the index case; row names are the host
#'   names), `infection_times` (the same shape, offsets from `origin`),
#'   `states` (the kept phylogenies as node vectors with each node's host;
#'   [mcc_tree()] takes them), `trace` (a data frame: `chain`, `iteration`,
#'   `log_posterior`, `log_likelihood`, `log_prior` and one column per
#'   parameter), `acceptance` (proposals and acceptance rate of each move),
#'   `settings`, `origin`, `hosts`, `samples` and `seconds`.
#' @seealso [simulate_outbreak()], [outbreak_priors()]
#' @examples
#' sim <- simulate_outbreak(5, sites = 300, mu = 1e-3, slope = 1, R = 1,
#'                          seed = 1)
#' fit <- infer_outbreak(sim$data$sequences, sim$data$times,
#'                       generation = c(shape = 4, mean = 10),
#'                       sampling = c(shape = 3, mean = 6),
#'                       iterations = 100, burnin = 50, seed = 1)
#' fit$acceptance
#' @export
infer_outbreak <- function(sequences, times, hosts = NULL, generation, sampling,
                           mu = NULL, slope = 1, R = 1,
                           estimate = c("mu", "slope", "R"),
                           priors = outbreak_priors(),
                           iterations = 1000, thin = 1, burnin = 0.5 * iterations,
                           seed = NULL, progress = interactive(), check = FALSE,
                           likelihood = TRUE, chains = 1, cores = 1, ...) {
  dots <- list(...)
  check_dots(dots, "infer_outbreak", c("moves", "weights"))
  if (inherits(sequences, "tarnvole_outbreak")) {
    if (!is.null(sequences$settings$chains)) return(continue_chains(sequences, if (missing(iterations)) NULL else iterations, seed, progress, check))
    return(continue_outbreak(sequences, iterations = if (missing(iterations)) NULL else iterations,
                             seed = seed, progress = progress, check = check))
  }
  if (missing(generation)) stop("`generation` is required, e.g. c(shape = 4, mean = 10)", call. = FALSE)
  if (missing(sampling)) stop("`sampling` is required, e.g. c(shape = 3, mean = 6)", call. = FALSE)
  generation <- check_interval(generation, "generation")
  sampling <- check_interval(sampling, "sampling")
  if (!is.character(estimate) || anyNA(estimate) || !all(estimate %in% estimable)) {
    stop(sprintf("`estimate` must name some of %s; got %s",
                 paste(sprintf("\"%s\"", estimable), collapse = ", "),
                 paste(format(estimate, trim = TRUE), collapse = ", ")), call. = FALSE)
  }
  estimate <- unique(estimate)
  if (!inherits(priors, "tarnvole_priors")) {
    stop("`priors` must come from outbreak_priors()", call. = FALSE)
  }
  iterations <- check_count(iterations, "iterations", 1)
  thin <- check_count(thin, "thin", 1)
  if (thin > iterations) {
    stop(sprintf("`thin` (%d) must not exceed `iterations` (%d)", thin, iterations), call. = FALSE)
  }
  burnin <- check_count(burnin, "burnin", 0)
  check_flag(progress, "progress"); check_flag(check, "check"); check_flag(likelihood, "likelihood")
  nc <- check_chains(chains, cores)
  dat <- outbreak_data(sequences, times, hosts)
  priors$generation_mean <- mean_prior(priors$generation_mean, generation[["mean"]])
  priors$sampling_mean <- mean_prior(priors$sampling_mean, sampling[["mean"]])
  if (is.null(mu)) mu <- crude_rate(dat)
  par <- c(mu = check_positive(mu, "mu"), slope = check_positive(slope, "slope"),
           generation_mean = generation[["mean"]], sampling_mean = sampling[["mean"]],
           R = check_positive(R, "R"))
  settings <- list(generation = generation, sampling = sampling, estimate = estimate,
                   priors = priors, iterations = iterations, thin = thin, burnin = burnin, seed = seed,
                   likelihood = likelihood, moves = dots$moves, weights = dots$weights)
  step <- start_steps(sampling)
  if (nc$chains > 1L) return(outbreak_chains(dat, par, settings, step, nc$chains, nc$cores, iterations, burnin, progress, check))
  with_seed(seed, {
    st <- outbreak_state(dat, par, settings)
    st$step <- step
    run_outbreak(st, iterations, burnin, progress, check, chain = 1L, first = 0L)
  })
}

# The random walks' step sizes a chain starts with (adapted during burn-in),
# scaled to the sampling interval's mean `sampling[["mean"]]`.
start_steps <- function(sampling) {
  c(minitree = max(sampling[["mean"]] / 4, 1e-3), index_time = sampling[["mean"]] / 2,
    mu = 0.3, slope = 0.3, slope_times = 0.05)
}

check_interval <- function(x, arg) {
  ok <- is.numeric(x) && length(x) == 2L && setequal(names(x), c("shape", "mean")) &&
    all(is.finite(x)) && all(x > 0)
  if (!isTRUE(ok)) {
    stop(sprintf("`%s` must be c(shape = , mean = ) with two positive finite numbers; got %s",
                 arg, paste(format(x, trim = TRUE), collapse = ", ")), call. = FALSE)
  }
  x[c("shape", "mean")]
}

check_count <- function(x, arg, lo) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < lo || x != round(x) || x > .Machine$integer.max) {
    stop(sprintf("`%s` must be a whole number of %d or more; got %s", arg, lo,
                 paste(format(x, trim = TRUE), collapse = ", ")), call. = FALSE)
  }
  as.integer(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE", arg), call. = FALSE)
  }
}

check_positive <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0) {
    stop(sprintf("`%s` must be a positive finite number; got %s", arg,
                 paste(format(x, trim = TRUE), collapse = ", ")), call. = FALSE)
  }
  as.numeric(x)
}

# Runs `expr` with R's generator seeded, then puts the caller's stream back.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed)) {
    stop("`seed` must be a single number or NULL", call. = FALSE)
  }
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) saved <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", saved, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()))
  set.seed(seed)
  expr
}

# ---- data ---------------------------------------------------------------------

iupac <- c("a", "c", "g", "t", "r", "y", "s", "w", "k", "m", "b", "d", "h", "v",
           "n", "-", ".", "?")
# the byte of each of those characters in ape's DNAbin coding
dnabin_bytes <- c(136, 40, 72, 24, 192, 48, 96, 144, 80, 160, 112, 208, 176, 224,
                  240, 4, 4, 2)

outbreak_data <- function(sequences, times, hosts) {
  if (inherits(sequences, "DNAbin")) {
    if (!is.matrix(sequences)) {
      stop("`sequences` must be aligned: a DNAbin matrix, not a list of sequences", call. = FALSE)
    }
    bad <- !(as.integer(unclass(sequences)) %in% dnabin_bytes)
    if (any(bad)) {
      k <- which(bad)[1L]
      stop(sprintf("`sequences` holds a character that is no nucleotide, ambiguity code, gap or missing mark (sequence %s, site %d)",
                   rownames(sequences)[(k - 1L) %% nrow(sequences) + 1L], (k - 1L) %/% nrow(sequences) + 1L),
           call. = FALSE)
    }
  } else if (is.matrix(sequences) && is.character(sequences)) {
    bad <- !(tolower(sequences) %in% iupac)
    if (any(bad)) {
      k <- which(bad)[1L]
      stop(sprintf("`sequences` holds \"%s\" (sequence %s, site %d): only nucleotides, ambiguity codes, gaps and missing marks are allowed",
                   sequences[k], rownames(sequences)[(k - 1L) %% nrow(sequences) + 1L],
                   (k - 1L) %/% nrow(sequences) + 1L), call. = FALSE)
    }
  } else if (!inherits(sequences, "phyDat")) {
    stop("`sequences` must be a DNAbin matrix, a phyDat object or a character matrix, one row per sample",
         call. = FALSE)
  }
  pat <- alignment_patterns(sequences)
  lab <- if (inherits(sequences, "phyDat")) names(sequences) else rownames(sequences)
  if (is.null(lab) || anyNA(lab) || any(lab == "")) {
    stop("`sequences` must name its samples (row names)", call. = FALSE)
  }
  if (anyDuplicated(lab)) {
    stop(sprintf("`sequences` names a sample twice: %s", lab[anyDuplicated(lab)]), call. = FALSE)
  }
  S <- length(lab)
  if (!(is.numeric(times) || inherits(times, "Date")) || is.null(names(times))) {
    stop("`times` must be numbers or Dates named by sample", call. = FALSE)
  }
  if (anyDuplicated(names(times))) {
    stop(sprintf("`times` names a sample twice: %s", names(times)[anyDuplicated(names(times))]), call. = FALSE)
  }
  miss <- setdiff(lab, names(times))
  extra <- setdiff(names(times), lab)
  if (length(miss) || length(extra)) {
    stop(sprintf("the names of `sequences` and `times` must match: %s",
                 paste(c(if (length(miss)) sprintf("no time for %s", paste(utils::head(miss, 5), collapse = ", ")),
                         if (length(extra)) sprintf("no sequence for %s", paste(utils::head(extra, 5), collapse = ", "))),
                       collapse = "; ")), call. = FALSE)
  }
  bad <- !is.finite(as.numeric(times))
  if (any(bad)) {
    stop(sprintf("`times` must be finite: %s for %s", format(times[bad][1L]), names(times)[bad][1L]),
         call. = FALSE)
  }
  origin <- min(times)
  offset <- as.numeric(times[lab]) - as.numeric(origin)
  if (is.null(hosts)) {
    hostnames <- lab
    samplehost <- seq_len(S)
  } else {
    if (!(is.character(hosts) || is.factor(hosts) || is.numeric(hosts)) || length(hosts) != S) {
      stop(sprintf("`hosts` must give the host of each of the %d samples", S), call. = FALSE)
    }
    if (is.null(names(hosts))) names(hosts) <- names(times)
    if (!setequal(names(hosts), lab) || anyDuplicated(names(hosts))) {
      stop("the names of `hosts` must be the sample names of `sequences`", call. = FALSE)
    }
    hv <- hosts[lab]
    if (anyNA(hv)) stop(sprintf("`hosts` has no host for sample %s", lab[is.na(hv)][1L]), call. = FALSE)
    if (is.factor(hv)) {
      unused <- setdiff(levels(hv), as.character(hv))
      if (length(unused)) stop(sprintf("host %s has no samples", unused[1L]), call. = FALSE)
      hostnames <- levels(hv)
    } else {
      hostnames <- unique(as.character(hv))
    }
    samplehost <- match(as.character(hv), hostnames)
  }
  H <- length(hostnames)
  if (H < 2L) stop(sprintf("an outbreak needs at least two hosts; the samples come from %d", H), call. = FALSE)
  # tips in the alignment's order
  tip <- match(pat$labels, lab)
  list(patterns = pat, samples = pat$labels, times = offset[tip], samplehost = samplehost[tip],
       hostnames = hostnames, origin = origin)
}

# Constants of an outbreak for the sampler.
outbreak_constants <- function(dat, settings) {
  S <- length(dat$samples)
  H <- length(dat$hostnames)
  hs <- split(seq_len(S), factor(dat$samplehost, levels = seq_len(H)))
  names(hs) <- NULL
  # `nodes`, `lik_nodes`, `host_ids` and `coal_nodes` number all nodes, the
  # likelihood nodes, the hosts and the coalescences, so that which(x) over
  # them is nodes[x], without the closure call of which() (x never holds NA
  # there); `infection_nodes` are the hosts' infection nodes, `coal` marks
  # the coalescences among all nodes
  list(S = S, H = H, L = 2L * S - 1L, N = 2L * S - 1L + H, samplehost = dat$samplehost,
       nodes = seq_len(2L * S - 1L + H), lik_nodes = seq_len(2L * S - 1L),
       coal = seq_len(2L * S - 1L + H) > S & seq_len(2L * S - 1L + H) < 2L * S,
       infection_nodes = 2L * S - 1L + seq_len(H), host_ids = seq_len(H),
       coal_nodes = S + seq_len(S - 1L),
       hostsamples = hs, first = vapply(hs, function(k) min(dat$times[k]), 0),
       generation_shape = settings$generation[["shape"]],
       sampling_shape = settings$sampling[["shape"]])
}

# Weighted mismatches between every pair of samples, over determined sites.
pair_distances <- function(pat) {
  codes <- pat$codes
  w <- pat$weights
  agree <- 0
  for (s in 1:4) {
    m <- (codes == s) * 1
    agree <- agree + crossprod(m, w * m)
  }
  det <- (codes >= 1L & codes <= 4L) * 1
  both <- crossprod(det, w * det)
  list(diff = both - agree, sites = both)
}

# A rough rate to start from when none is given: the mean proportion of
# differences between samples over twice the mean time back to a common
# ancestor guessed from the spread of sampling times and a generation.
crude_rate <- function(dat) {
  d <- pair_distances(dat$patterns)
  p <- d$diff / pmax(d$sites, 1)
  p <- mean(p[upper.tri(p)])
  span <- diff(range(dat$times)) + 1
  # JC: p = 3/4 (1 - exp(-2 mu t)) for two lineages t apart from their ancestor
  max(-log(max(1 - 4 / 3 * p, 1e-3)) / (2 * span), 1e-8)
}

# Fewest differences between a sample of one host and a sample of another.
host_distances <- function(dat, om) {
  d <- pair_distances(dat$patterns)$diff
  hd <- matrix(0, om$H, om$H)
  for (i in seq_len(om$H)) for (j in seq_len(om$H)) {
    hd[i, j] <- min(d[om$hostsamples[[i]], om$hostsamples[[j]]])
  }
  hd
}

# ---- the state ------------------------------------------------------------------

# A valid starting state built from the data: infection times one sampling
# mean before each host's first sample, each host infected by the closest
# (fewest differences, `om$hostdist`) host infected before it, minitrees
# drawn from their priors.
starting_tree <- function(dat, om, par) {
  S <- om$S; H <- om$H; L <- om$L
  t <- om$first - par[["sampling_mean"]]
  o <- order(t)
  hd <- om$hostdist
  inf <- integer(H)
  for (k in seq_along(o)[-1L]) {
    i <- o[k]
    earlier <- o[seq_len(k - 1L)]
    earlier <- earlier[t[earlier] < t[i]]
    if (!length(earlier)) {
      t[i] <- t[o[1L]] + 1e-6 * (1 + abs(t[o[1L]]))
      earlier <- o[1L]
    }
    inf[i] <- earlier[which.min(hd[i, earlier] - 1e-9 * t[earlier])]
  }
  N <- om$N
  par_ <- integer(N)
  tm <- numeric(N)
  host <- integer(N)
  tm[seq_len(S)] <- dat$times
  host[seq_len(S)] <- om$samplehost
  host[L + seq_len(H)] <- seq_len(H)
  tm[L + seq_len(H)] <- t
  # coalescences shared out: one fewer than each host's lineages
  need <- lengths(om$hostsamples) + tabulate(inf[inf > 0L], H) - 1L
  if (S > 1L) host[S + seq_len(S - 1L)] <- rep(seq_len(H), need)
  # each host's minitree hangs its lineage ends (its samples and its
  # infectees' infection nodes), so drawing them all sets every parent
  v <- list(nodeparents = par_, nodetimes = tm, nodehost = host)
  for (h in seq_len(H)) {
    new <- NULL
    for (try in 1:100) if (!is.null(new <- redraw_minitree(v, h, t[h], om, par[["slope"]], inf))) break
    if (is.null(new)) stop("could not draw a starting phylogeny", call. = FALSE)
    v <- new
  }
  v
}

# The sampler's state: an environment holding the model environment of the
# likelihood routines, the constants and the cached pieces of the prior.
outbreak_state <- function(dat, par, settings, v = NULL) {
  om <- outbreak_constants(dat, settings)
  om$hostdist <- host_distances(dat, om)
  if (is.null(v)) v <- starting_tree(dat, om, par)
  st <- new.env(parent = emptyenv())
  st$om <- om
  st$dat <- dat
  st$settings <- settings
  st$par <- par
  st$v <- v
  # the host of each node's parent in `v`, kept with it
  st$ph <- parent_host(v)
  st$use_lik <- settings$likelihood
  st$behind <- FALSE
  if (st$use_lik) {
    env <- model_env(v$nodeparents, dat$patterns, par[["mu"]], times = v$nodetimes)
    env$v$nodehost <- v$nodehost
    env$lp <- likelihood_parents(v, om)
    env$p$obs <- om$H
    st$env <- env
    st$loglik <- env$logLikseq
  } else {
    st$loglik <- 0
  }
  refresh_prior(st)
  st$moves <- move_table(om, settings$estimate, settings$moves, settings$weights)
  st$tried <- st$accepted <- stats::setNames(numeric(length(st$moves$name)), st$moves$name)
  st
}

refresh_prior <- function(st) {
  om <- st$om
  st$parts <- hosts_parts(st$v, seq_len(om$H), om)
  refresh_trans(st)
}

# The transmission prior's terms, host by host, with the infectors they
# were computed for.
refresh_trans <- function(st) {
  om <- st$om
  st$inf <- infectors_of(st$v, om)
  st$tterms <- trans_terms(st$v$nodetimes[om$L + seq_len(om$H)], st$inf, om, st$par)
  st$trans <- sum(st$tterms)
}

log_prior <- function(st) {
  r <- st$par[["slope"]]
  minitrees_logdens(st$parts, r) + st$trans +
    offspring_logprior(st$par[["R"]], st$om$H) +
    param_logprior(st$par, st$settings$priors, st$settings$estimate)
}

# Moves and how often each is proposed in one iteration.
# (A cheaper schedule, bench/move_schedule.R's `lik_half`: the infector,
# subtree and coalescence-time moves halved, the infection-time slides
# doubled, the swap a quarter, gave about a fifth more effective samples of
# the infection times per CPU second, but at 150 hosts the log-posterior's
# per iteration fell by about a third: the slope, its slowest part, moves
# with the coalescences.)
move_table <- function(om, estimate, only = NULL, weights = NULL) {
  H <- om$H; S <- om$S
  tab <- list(
    infection_time = list(f = move_infection_time, n = H - 1L),
    index_time = list(f = move_index_time, n = max(1L, H %/% 10L)),
    minitree = list(f = move_minitree, n = H),
    infector = list(f = move_infector, n = H - 1L),
    location = list(f = move_location, n = H - 1L),
    swap = list(f = move_swap, n = max(1L, (H - 1L) %/% 2L)),
    exchange = list(f = move_exchange, n = H - 1L),
    coalescence_time = list(f = move_coalescence_time, n = S - 1L),
    subtree = list(f = move_subtree, n = S - 1L))
  if (!is.null(only)) tab <- tab[names(tab) %in% only]
  for (w in intersect(names(weights), names(tab))) {
    tab[[w]]$n <- max(1L, as.integer(round(tab[[w]]$n * weights[[w]])))
  }
  tab <- tab[vapply(tab, function(m) m$n > 0L, TRUE)]
  # random-walk steps per iteration of the rate (each a full likelihood
  # update), of the slope with the deepest coalescences and of the slope
  # with the infection times (cheap, and the slope is the slowest quantity
  # to mix)
  steps <- c(mu = 3L, slope = 20L, slope_times = 20L)
  for (w in intersect(names(weights), names(steps))) {
    steps[[w]] <- max(1L, as.integer(round(steps[[w]] * weights[[w]])))
  }
  list(name = c(names(tab), if ("mu" %in% estimate) "mu", if ("slope" %in% estimate) c("slope", "slope_times")),
       f = lapply(tab, `[[`, "f"), n = vapply(tab, `[[`, 0L, "n"), steps = steps)
}

# ---- likelihood updates -----------------------------------------------------------

# The partials in `st$env` belong to the tree `env$v`, whose likelihood
# parents are `env$lp`. Moving them to another tree recomputes the nodes
# whose partials depend on what changed. `env$v` is the sampler's tree
# `st$v` except while `st$behind`: after moves of infection nodes along
# their branches, which leave the likelihood as it was, the partials catch
# up at the next update; and after a refused proposal, whose tree the
# partials keep until the next update.

# The partials moved to the proposed tree `v`, from whichever tree they
# belong to (`env$v`): the nodes that differ between the two are updated.
# One function, since it runs at every proposal that pays for the
# likelihood. Returns the log-likelihood.
set_tree <- function(st, v) {
  env <- st$env
  om <- st$om
  L <- om$L
  old <- env$v
  lp_old <- env$lp
  newpar <- v$nodeparents
  oldpar <- old$nodeparents
  # (a move of node times alone leaves the very same parent vector)
  changed <- if (identical(newpar, oldpar)) om$nodes[v$nodetimes != old$nodetimes] else
    om$nodes[newpar != oldpar | v$nodetimes != old$nodetimes]
  # The likelihood nodes whose branch the change alters: the changed
  # likelihood nodes, and those that hang, before or after, from a changed
  # pass-through node (whose change alters the branch of the node below
  # it), the one child of each (the likelihood routines refuse a tree
  # where a pass-through node has another number of children).
  b <- changed[changed <= L]
  pass <- changed[changed > L]
  if (length(pass)) {
    b <- c(b, match(pass, newpar, 0L), match(pass, oldpar, 0L))
    b <- b[b >= 1L & b <= L]
  }
  # The likelihood parents of the new tree: only those of `b` can differ
  # from the old tree's, as long as no infection node of the new tree hangs
  # from another (never in a valid embedding); for a tree where one does
  # they are worked out afresh, by lik_structure().
  if (any(newpar[om$infection_nodes] > L)) {
    lp <- lik_structure(newpar, NULL, om$S)$lparent
  } else {
    lp <- lp_old
    p <- newpar[b]
    up <- p > L
    p[up] <- newpar[p[up]]
    lp[b] <- p
  }
  # The nodes whose partials the change makes stale, before walking up: the
  # likelihood parents, before and after, of every node of `b`, and the
  # changed internal nodes among them. The set is the same for the change
  # and for its reverse. It may name a node twice; the lower ends of the
  # branches come first, so that the walk up from them has mostly reset the
  # others already.
  dirty <- c(b, lp[b], lp_old[b])
  dirty <- dirty[dirty > om$S]
  # They and everything above them (along `lp`) are reset, and the pruning
  # starts from the likelihood children of reset nodes that are not reset
  # themselves.
  reset <- logical(L)
  for (d in dirty) {
    if (!reset[d]) reset[.Call(`_tarnvole_ptr`, lp, d)] <- TRUE
  }
  node <- om$lik_nodes
  kids <- node[c(FALSE, reset)[lp + 1L]]
  kids <- kids[!reset[kids]]
  env$v <- v
  env$lp <- lp
  .Call(`_tarnvole_likseqenv`, env, node[reset], kids)
}

# After a refused proposal the partials stay with the refused tree: the
# stored log-likelihood is the current tree's, and the next update goes
# from the refused tree to the next one in one pass, which costs about what
# taking them back alone would (the two paths to the root share their upper
# part). Each partial is a function of the subtree below it alone, so the
# partials and log-likelihoods are bit for bit those of taking them back
# first (check_state() holds the partials to a fresh evaluation of the tree
# they belong to). When the partials were behind the
# tree before the proposal, they go to the current tree instead, and the
# stored log-likelihood with them.
restore_tree <- function(st) {
  if (st$behind) return(catch_up(st))
  invisible(st$loglik)
}

# Brings the partials and the stored log-likelihood up to the current tree,
# after moves that left the likelihood as it was.
catch_up <- function(st) {
  if (st$behind) {
    st$loglik <- set_tree(st, st$v)
    st$behind <- FALSE
  }
  invisible(st$loglik)
}

full_update <- function(st) {
  om <- st$om
  env <- st$env
  if (!identical(env$v, st$v)) {
    env$v <- st$v
    env$lp <- likelihood_parents(st$v, om)
  }
  .Call(`_tarnvole_likseqenv`, st$env, om$S + seq_len(om$S - 1L), seq_len(om$S))
}

# ---- the chain -----------------------------------------------------------------

# One Metropolis-Hastings step of a move.
mh_step <- function(st, name, f) {
  st$tried[[name]] <- st$tried[[name]] + 1
  prop <- f(st)
  if (is.null(prop)) return(FALSE)
  om <- st$om
  v <- prop$v
  hosts <- prop$hosts
  parts <- prop$parts
  # (a move of node times alone leaves the parents and hosts, the very same
  # vectors, and so the infectors and the hosts of the parents as they were;
  # the other moves hand over the hosts of the parents and the infectors)
  same <- !is.null(prop$times_only) && prop$times_only
  ph <- prop$ph
  inf <- prop$inf
  if (is.null(ph) || is.null(inf)) {
    same <- same || (identical(v$nodeparents, st$v$nodeparents) && identical(v$nodehost, st$v$nodehost))
    if (is.null(ph)) ph <- if (same) st$ph else c(0L, v$nodehost)[v$nodeparents + 1L]  # parent_host(v)
    if (is.null(inf)) inf <- if (same) st$inf else infectors_of(v, om)
  }
  if (is.null(parts)) parts <- hosts_parts(v, hosts, om, ph)
  r <- st$par[["slope"]]
  d <- parts - st$parts[, hosts, drop = FALSE]
  dmini <- sum(-d[1L, ] * log(r) - d[2L, ] - d[3L, ] / r)
  # the transmission prior's terms of the hosts whose infection time or
  # infector changed, and of the infectees of those hosts
  moved <- prop$moved
  if (is.null(moved)) {
    a <- om$infection_nodes
    moved <- om$host_ids[v$nodetimes[a] != st$v$nodetimes[a] | inf != st$inf]
  }
  terms <- st$tterms
  if (length(moved)) {
    t <- v$nodetimes[om$infection_nodes]
    # (a host named twice gets the same term twice; one moved host, the
    # usual case, is compared directly, without match())
    hs <- c(moved, om$host_ids[if (length(moved) == 1L) inf == moved else match(inf, moved, 0L) > 0L])
    terms[hs] <- trans_terms(t, inf, om, st$par, hs)
  }
  tp <- sum(terms)
  ratio <- dmini + tp - st$trans + prop$hastings
  # delayed acceptance: the prior and proposal ratio first, and only a
  # proposal that passes it pays for the likelihood, accepted then with the
  # likelihood ratio alone. The product of the two acceptance probabilities
  # keeps detailed balance (each factor is symmetric in the two states).
  # A proposal that moves only infection nodes along their branches leaves
  # the likelihood as it is: its summed branch lengths differ only by
  # rounding, and the partials catch up with the tree at the next update.
  # (isTRUE() written out, without its call, at both stages)
  lik <- st$use_lik && (is.null(prop$lik) || prop$lik)
  if (lik) {
    pass <- log(stats::runif(1)) < ratio
    if (!(length(pass) == 1L && !is.na(pass) && pass)) return(FALSE)
    ll <- set_tree(st, v)
    ratio <- ll - st$loglik
  }
  pass <- log(stats::runif(1)) < ratio
  if (length(pass) == 1L && !is.na(pass) && pass) {
    st$v <- v
    st$ph <- ph
    # (the pieces changed in place: an assignment into st$parts would copy
    # the matrix, which the environment also holds)
    all_parts <- st$parts
    st$parts <- NULL
    all_parts[, hosts] <- parts
    st$parts <- all_parts
    st$tterms <- terms
    st$inf <- inf
    st$trans <- tp
    if (lik) {
      st$loglik <- ll
      st$behind <- FALSE
    } else if (st$use_lik) {
      st$behind <- TRUE
    }
    st$accepted[[name]] <- st$accepted[[name]] + 1
    TRUE
  } else {
    if (lik) restore_tree(st)
    FALSE
  }
}

# The rate mu: a random walk on its logarithm, with a full rebuild.
mu_step <- function(st) {
  st$tried[["mu"]] <- st$tried[["mu"]] + 1
  mu <- st$par[["mu"]]
  new <- mu * exp(st$step[["mu"]] * stats::rnorm(1))
  pr <- st$settings$priors$mu
  if (st$use_lik) {
    st$env$p$mu <- new
    ll <- full_update(st)
    st$behind <- FALSE
  } else ll <- 0
  ratio <- ll - st$loglik + stats::dlnorm(new, pr[["meanlog"]], pr[["sdlog"]], log = TRUE) -
    stats::dlnorm(mu, pr[["meanlog"]], pr[["sdlog"]], log = TRUE) + log(new) - log(mu)
  if (isTRUE(log(stats::runif(1)) < ratio)) {
    st$par[["mu"]] <- new
    st$loglik <- ll
    st$accepted[["mu"]] <- st$accepted[["mu"]] + 1
    TRUE
  } else {
    if (st$use_lik) {
      st$env$p$mu <- mu
      st$loglik <- full_update(st)
    }
    FALSE
  }
}

# The slope jointly with the deepest coalescences of every host. Below a
# host's earliest lineage end (at tau_min) its coalescences lie at depths
# w = log(tau_min / tau) / slope that do not depend on the slope under the
# prior; the move scales the slope on the log scale and keeps those depths,
# tau' = tau_min (tau / tau_min)^(slope' / slope), which keeps their order and
# the embedding valid. The Jacobian of the map enters the ratio. (The Gibbs
# update alone moves the slope only as fast as the times below it follow.)
slope_step <- function(st) {
  st$tried[["slope"]] <- st$tried[["slope"]] + 1
  om <- st$om
  v <- st$v
  r <- st$par[["slope"]]
  new_r <- r * exp(st$step[["slope"]] * stats::rnorm(1))
  f <- new_r / r
  S <- om$S; L <- om$L
  coal <- S + seq_len(S - 1L)
  h <- v$nodehost[coal]
  th <- v$nodetimes[L + h]
  ph <- st$ph
  ends <- which(ph > 0L & (seq_along(ph) <= S | seq_along(ph) > L))
  tmin <- rep(Inf, om$H)
  et <- v$nodetimes[ends] - v$nodetimes[L + ph[ends]]
  # each host's least: its entry overwritten while a lesser one is left
  g <- ph[ends]
  repeat {
    lower <- et < tmin[g]
    if (!any(lower)) break
    tmin[g[lower]] <- et[lower]
  }
  tau <- v$nodetimes[coal] - th
  deep <- tau < tmin[h]
  if (!any(deep)) return(FALSE)
  t_new <- tmin[h[deep]] * (tau[deep] / tmin[h[deep]])^f
  new <- v
  new$nodetimes[coal[deep]] <- th[deep] + t_new
  # refuse a draw that rounds a time onto another
  kids <- coal[deep]
  par <- new$nodeparents
  below <- which(par %in% kids)
  if (!all(new$nodetimes[kids] > new$nodetimes[par[kids]]) ||
      !all(new$nodetimes[below] > new$nodetimes[par[below]])) {
    return(FALSE)
  }
  logjac <- log(f) + sum(log(f) + log(t_new) - log(tau[deep]))
  parts <- slope_parts(st$parts, h[deep], log(tau[deep]) - log(tmin[h[deep]]), f)
  pr <- st$settings$priors$slope
  lp_old <- minitrees_logdens(st$parts, r) +
    dinvgamma_log(r, pr[["shape"]], pr[["scale"]])
  lp_new <- minitrees_logdens(parts, new_r) +
    dinvgamma_log(new_r, pr[["shape"]], pr[["scale"]])
  ratio <- lp_new - lp_old + logjac
  ll <- 0
  if (st$use_lik) {
    if (!isTRUE(log(stats::runif(1)) < ratio)) return(FALSE)
    ll <- set_tree(st, new)
    ratio <- ll - st$loglik
  }
  if (isTRUE(log(stats::runif(1)) < ratio)) {
    st$v <- new
    st$parts <- parts
    st$par[["slope"]] <- new_r
    st$loglik <- ll
    st$behind <- FALSE
    st$accepted[["slope"]] <- st$accepted[["slope"]] + 1
    TRUE
  } else {
    if (st$use_lik) restore_tree(st)
    FALSE
  }
}

# The minitree pieces after the slope move, without walking the minitrees:
# below each host's earliest lineage end the move scales log tau about
# log tau_min by f. The sum of the coalescences' log tau moves by f - 1 times
# their summed depths d = log(tau / tau_min) < 0, and the part of A below
# tau_min, where the j-th deepest coalescence leaves j + 1 lineages up to the
# next, scales by f. `hd` and `d` give the host and depth of each deep
# coalescence.
slope_parts <- function(parts, hd, d, f) {
  o <- order(hd, d)
  hd <- hd[o]
  d <- d[o]
  last <- c(hd[-1L] != hd[-length(hd)], TRUE)
  hs <- hd[last]
  j <- sequence(tabulate(hd)[hs])
  nxt <- c(d[-1L], 0)
  nxt[last] <- 0
  per_host <- function(x) {
    y <- c(0, cumsum(x)[last])
    y[-1L] - y[-length(y)]  # diff(y)
  }
  parts[2L, hs] <- parts[2L, hs] + (f - 1) * per_host(d)
  parts[3L, hs] <- parts[3L, hs] + (f - 1) * per_host(j * (j + 1) / 2 * (nxt - d))
  parts
}

# The slope from its conditional given the minitrees (inverse gamma:
# conjugate to their densities).
slope_gibbs <- function(st) {
  pr <- st$settings$priors$slope
  st$par[["slope"]] <- 1 / stats::rgamma(1, pr[["shape"]] + st$om$S - 1,
                                         pr[["scale"]] + sum(st$parts[3L, ]))
}

# The slope jointly with the infection times of the hosts whose minitree has
# a coalescence, the phylogeny kept. Under the prior the span in u = log(tau)
# / slope between a host's top coalescence c and its first sample s does not
# depend on the slope; the move scales the slope by f and moves each such
# host's infection time t to t' with log((s - t') / (c - t')) = f log((s - t)
# / (c - t)), which keeps those spans. Only infection nodes move, so the
# likelihood stays as it was; the Jacobian of the map enters the ratio. (The
# other slope move keeps the infection times and moves the deepest
# coalescences, which the likelihood holds back.)
slope_times_step <- function(st) {
  st$tried[["slope_times"]] <- st$tried[["slope_times"]] + 1
  om <- st$om
  v <- st$v
  a <- om$infection_nodes
  par <- v$nodeparents
  top <- match(a, par)
  hs <- which(top > om$S & top <= om$L)
  if (!length(hs)) return(FALSE)
  f <- exp(st$step[["slope_times"]] * stats::rnorm(1))
  tm <- v$nodetimes
  c <- tm[top[hs]]
  map <- slope_times_map(tm[a[hs]], c, om$first[hs], f)
  t_new <- map$t
  pa <- par[a[hs]]
  lo <- rep(-Inf, length(hs))
  lo[pa > 0L] <- tm[pa[pa > 0L]]
  if (!all(is.finite(t_new)) || !all(t_new > lo & t_new < c)) return(FALSE)
  # the slope's own Jacobian, f, with the infection times'
  logjac <- log(f) + sum(map$logjac)
  new <- v
  new$nodetimes[a[hs]] <- t_new
  parts <- st$parts
  parts[, hs] <- hosts_parts(new, hs, om, st$ph)
  r <- st$par[["slope"]]
  new_r <- r * f
  terms <- trans_terms(new$nodetimes[a], st$inf, om, st$par)
  pr <- st$settings$priors$slope
  lp_old <- minitrees_logdens(st$parts, r) + st$trans +
    dinvgamma_log(r, pr[["shape"]], pr[["scale"]])
  lp_new <- minitrees_logdens(parts, new_r) + sum(terms) +
    dinvgamma_log(new_r, pr[["shape"]], pr[["scale"]])
  if (!isTRUE(log(stats::runif(1)) < lp_new - lp_old + logjac)) return(FALSE)
  st$v <- new
  st$parts <- parts
  st$par[["slope"]] <- new_r
  st$tterms <- terms
  st$trans <- sum(terms)
  if (st$use_lik) st$behind <- TRUE
  st$accepted[["slope_times"]] <- st$accepted[["slope_times"]] + 1
  TRUE
}

# The map of slope_times_step(): for infection times t, top coalescences c,
# first samples s and the slope's factor f, the new times t' and, for each,
# log d t' / d t = log(f rho^(f - 1) (rho - 1)^2 / (rho^f - 1)^2), rho =
# (s - t) / (c - t). From c - t' = (s - c) / (rho^f - 1).
slope_times_map <- function(t, c, s, f) {
  rho <- (s - t) / (c - t)
  rho_new <- rho^f
  list(t = c - (s - c) / (rho_new - 1),
       logjac = log(f) + (f - 1) * log(rho) + 2 * log(rho - 1) - 2 * log(rho_new - 1))
}

# Gibbs updates of the parameters with conjugate priors.
gibbs_steps <- function(st) {
  om <- st$om
  est <- st$settings$estimate
  pr <- st$settings$priors
  if ("slope" %in% est) slope_gibbs(st)
  if ("R" %in% est) {
    st$par[["R"]] <- stats::rgamma(1, pr$R[["shape"]] + om$H - 1, pr$R[["rate"]] + om$H)
  }
  changed <- FALSE
  a <- om$L + seq_len(om$H)
  t <- st$v$nodetimes[a]
  if ("generation" %in% est) {
    inf <- infectors_of(st$v, om)
    nz <- inf > 0L
    gs <- om$generation_shape
    lam <- stats::rgamma(1, pr$generation_mean[["shape"]] + sum(nz) * gs,
                         pr$generation_mean[["scale"]] + gs * sum(t[nz] - t[inf[nz]]))
    st$par[["generation_mean"]] <- 1 / lam
    changed <- TRUE
  }
  if ("sampling" %in% est) {
    ss <- om$sampling_shape
    lam <- stats::rgamma(1, pr$sampling_mean[["shape"]] + om$H * ss,
                         pr$sampling_mean[["scale"]] + ss * sum(om$first - t))
    st$par[["sampling_mean"]] <- 1 / lam
    changed <- TRUE
  }
  if (changed) refresh_trans(st)
}

# Step sizes adapt towards an acceptance near 0.3 during burn-in, by
# shrinking steps on the log scale.
adapt_step <- function(st, name, accepted, n) {
  g <- 1 / sqrt(n + 10)
  st$step[[name]] <- st$step[[name]] * exp(g * (accepted - 0.3))
}

check_state <- function(st, after) {
  problem <- embedding_problem(st$v, st$om)
  if (!is.null(problem)) stop(sprintf("after a %s move: %s", after, problem), call. = FALSE)
  if (!identical(st$ph, parent_host(st$v))) {
    stop(sprintf("after a %s move the stored hosts of the parents are stale", after), call. = FALSE)
  }
  if (!identical(st$inf, infectors_of(st$v, st$om)) ||
      !isTRUE(all.equal(st$trans, trans_logprior(st$v, st$om, st$par), tolerance = 1e-12))) {
    stop(sprintf("after a %s move the stored transmission prior is stale", after), call. = FALSE)
  }
  if (st$use_lik) {
    env <- st$env
    fresh <- .Call(`_tarnvole_likseq`, env$d$tipcodes, env$likarrayfreq, st$v$nodeparents,
                   st$v$nodetimes, env$p$mu, st$om$S)
    # a move that claims to leave the likelihood as it was must do so, up to
    # the rounding of the summed branch lengths
    if (st$behind && !isTRUE(all.equal(fresh, st$loglik, tolerance = 1e-10))) {
      stop(sprintf("after a %s move the log-likelihood changed from %s to %s, though the move left the phylogeny as it was",
                   after, format(st$loglik, digits = 17), format(fresh, digits = 17)), call. = FALSE)
    }
    catch_up(st)
    if (!identical(fresh, st$loglik)) {
      stop(sprintf("after a %s move the stored log-likelihood %s differs from a fresh one, %s",
                   after, format(st$loglik, digits = 17), format(fresh, digits = 17)), call. = FALSE)
    }
    # the partials belong to `env$v`: the current tree, or after a refused
    # proposal the refused one, which the next update starts from
    on_current <- identical(env$v$nodeparents, st$v$nodeparents) &&
      identical(env$v$nodetimes, st$v$nodetimes)
    held <- if (on_current) fresh else .Call(`_tarnvole_likseq`, env$d$tipcodes, env$likarrayfreq,
                                             env$v$nodeparents, env$v$nodetimes, env$p$mu, st$om$S)
    if (!identical(env$logLikseq, held)) {
      stop(sprintf("after a %s move the partials' log-likelihood %s differs from a fresh one, %s",
                   after, format(env$logLikseq, digits = 17), format(held, digits = 17)), call. = FALSE)
    }
    # the likelihood parents carried over from tree to tree are the tree's own
    if (!identical(env$lp, likelihood_parents(env$v, st$om))) {
      stop(sprintf("after a %s move the stored likelihood parents are stale", after), call. = FALSE)
    }
  }
}

run_outbreak <- function(st, iterations, burnin, progress, check, chain, first,
                         previous = NULL) {
  om <- st$om
  thin <- st$settings$thin
  nkeep <- iterations %/% thin
  N <- om$N
  kept <- 0L
  infectors <- matrix(0L, om$H, nkeep)
  itimes <- matrix(0, om$H, nkeep)
  sp <- matrix(0L, N, nkeep)
  stt <- matrix(0, N, nkeep)
  sh <- matrix(0L, N, nkeep)
  tr <- matrix(0, nkeep, 5L + length(outbreak_params))
  moves <- st$moves
  schedule <- rep(seq_along(moves$f), moves$n)
  move_names <- names(moves$f)
  adaptive <- move_names %in% c("minitree", "index_time")
  gibbs_slope <- "slope" %in% st$settings$estimate
  total <- burnin + iterations
  start <- proc.time()[["elapsed"]]
  shown <- start
  bar <- if (progress) progress_bar(total) else NULL
  interrupted <- FALSE
  it <- 0L
  tryCatch({
    for (it in seq_len(total)) {
      adapting <- it <= burnin
      proposed <- 0L
      for (m in schedule[sample.int(length(schedule))]) {
        name <- move_names[m]
        ok <- mh_step(st, name, moves$f[[m]])
        if (adapting && adaptive[m]) adapt_step(st, name, ok, it)
        if (check) check_state(st, name)
        # the slope drawn afresh given the minitrees every 50 proposals, so
        # that it follows the moves of the minitrees within the iteration
        proposed <- proposed + 1L
        if (gibbs_slope && proposed %% 50L == 0L) slope_gibbs(st)
      }
      if ("mu" %in% moves$name) {
        for (k in seq_len(moves$steps[["mu"]])) {
          ok <- mu_step(st)
          if (adapting) adapt_step(st, "mu", ok, it)
        }
        if (check) check_state(st, "mu")
      }
      if ("slope" %in% moves$name) {
        for (k in seq_len(moves$steps[["slope"]])) {
          ok <- slope_step(st)
          if (adapting) adapt_step(st, "slope", ok, it)
        }
        for (k in seq_len(moves$steps[["slope_times"]])) {
          ok <- slope_times_step(st)
          if (adapting) adapt_step(st, "slope_times", ok, it)
        }
        if (check) check_state(st, "slope")
      }
      gibbs_steps(st)
      if (!adapting && (it - burnin) %% thin == 0L) {
        # the sample is counted only once all of it is written, so that an
        # interrupt in between leaves no half-filled sample behind
        k <- kept + 1L
        if (st$use_lik) catch_up(st)
        v <- st$v
        infectors[, k] <- infectors_of(v, om)
        itimes[, k] <- v$nodetimes[om$L + seq_len(om$H)]
        sp[, k] <- v$nodeparents
        stt[, k] <- v$nodetimes
        sh[, k] <- v$nodehost
        lp <- log_prior(st)
        tr[k, ] <- c(chain, first + it - burnin, lp + st$loglik, st$loglik, lp,
                     st$par[outbreak_params])
        kept <- k
      }
      if (!is.null(bar)) {
        now <- proc.time()[["elapsed"]]
        if (now - shown > 0.5 || it == total) {
          shown <- now
          acc <- sum(st$accepted) / max(sum(st$tried), 1)
          bar(it, acc, log_prior(st) + st$loglik, adapting)
        }
      }
    }
  }, interrupt = function(e) {
    interrupted <<- TRUE
  })
  if (!is.null(bar)) cat("\n", file = stderr())
  if (interrupted) {
    warning(sprintf("interrupted at iteration %d of %d: returning the %d samples kept so far",
                    it, total, kept), call. = FALSE)
  }
  seconds <- proc.time()[["elapsed"]] - start
  keep <- seq_len(kept)
  trace <- as.data.frame(tr[keep, , drop = FALSE])
  names(trace) <- c("chain", "iteration", "log_posterior", "log_likelihood", "log_prior",
                    outbreak_params)
  trace$chain <- as.integer(trace$chain)
  trace$iteration <- as.integer(trace$iteration)
  hn <- st$dat$hostnames
  fit <- list(infectors = infectors[, keep, drop = FALSE],
              infection_times = itimes[, keep, drop = FALSE],
              states = structure(list(nodeparents = sp[, keep, drop = FALSE],
                                      nodetimes = stt[, keep, drop = FALSE],
                                      nodehost = sh[, keep, drop = FALSE],
                                      nsamples = om$S, labels = st$dat$samples,
                                      hosts = hn),
                                 class = "tarnvole_outbreak_states"),
              trace = trace,
              acceptance = data.frame(move = names(st$tried), proposed = as.numeric(st$tried),
                                      rate = as.numeric(st$accepted / pmax(st$tried, 1)),
                                      stringsAsFactors = FALSE),
              settings = st$settings, origin = st$dat$origin, hosts = hn,
              samples = data.frame(sample = st$dat$samples, host = hn[st$dat$samplehost],
                                   time = st$dat$times, stringsAsFactors = FALSE),
              seconds = seconds,
              last = list(v = st$v, par = st$par, step = st$step, iterations = first + max(it - burnin, 0L),
                          random_seed = get0(".Random.seed", envir = globalenv(), inherits = FALSE)),
              data = st$dat)
  rownames(fit$infectors) <- rownames(fit$infection_times) <- hn
  if (!is.null(previous)) fit <- append_fit(previous, fit)
  structure(fit, class = "tarnvole_outbreak")
}

progress_bar <- function(total) {
  width <- 24L
  function(it, acc, lp, adapting) {
    done <- floor(width * it / total)
    cat(sprintf("\r[%s%s] %d/%d%s  acceptance %.3f  log-posterior %.2f   ",
                strrep("=", done), strrep(" ", width - done), it, total,
                if (adapting) " (burn-in)" else "", acc, lp), file = stderr())
    utils::flush.console()
  }
}

continue_outbreak <- function(fit, iterations, seed, progress, check) {
  if (is.null(iterations)) iterations <- fit$settings$iterations %||% 1000L
  iterations <- check_count(iterations, "iterations", 1)
  if (fit$settings$thin > iterations) {
    stop(sprintf("`iterations` (%d) must be at least the fit's `thin` (%d)", iterations,
                 fit$settings$thin), call. = FALSE)
  }
  run <- function() {
    st <- outbreak_state(fit$data, fit$last$par, fit$settings, v = fit$last$v)
    st$step <- fit$last$step
    if (is.na(st$step["slope_times"])) st$step[["slope_times"]] <- 0.05
    run_outbreak(st, iterations, 0L, progress, check, chain = 1L,
                 first = fit$last$iterations, previous = fit)
  }
  if (!is.null(seed)) return(with_seed(seed, run()))
  if (!is.null(fit$last$random_seed)) assign(".Random.seed", fit$last$random_seed, envir = globalenv())
  run()
}

`%||%` <- function(a, b) if (is.null(a)) b else a

append_fit <- function(old, new) {
  new$infectors <- cbind(old$infectors, new$infectors)
  new$infection_times <- cbind(old$infection_times, new$infection_times)
  for (k in c("nodeparents", "nodetimes", "nodehost")) {
    new$states[[k]] <- cbind(old$states[[k]], new$states[[k]])
  }
  new$trace <- rbind(old$trace, new$trace)
  n1 <- old$acceptance$proposed
  n2 <- new$acceptance$proposed
  new$acceptance$rate <- (old$acceptance$rate * n1 + new$acceptance$rate * n2) / pmax(n1 + n2, 1)
  new$acceptance$proposed <- n1 + n2
  new$seconds <- old$seconds + new$seconds
  new
}

#' @export
print.tarnvole_outbreak <- function(x, ...) {
  K <- ncol(x$infectors)
  cat(sprintf("Outbreak posterior: %d hosts, %d samples, %d kept samples (%.1f s)\n",
              length(x$hosts), nrow(x$samples), K, x$seconds))
  if (K) {
    best <- apply(x$infectors, 1L, function(r) {
      tab <- table(r)
      c(as.integer(names(tab)[which.max(tab)]), max(tab) / length(r))
    })
    who <- ifelse(best[1L, ] == 0L, "(index)", x$hosts[pmax(best[1L, ], 1L)])
    df <- data.frame(host = x$hosts, infector = who, probability = round(best[2L, ], 3),
                     stringsAsFactors = FALSE)
    print(utils::head(df, 20L), row.names = FALSE)
    if (nrow(df) > 20L) cat(sprintf("... and %d more hosts\n", nrow(df) - 20L))
  }
  invisible(x)
}

# The kept phylogenies of a fit (or its states) as the states of a tree
# sampler: likelihood parents of the 2S - 1 sample and coalescence nodes,
# infection nodes merged into the branches they sit on, with the host of
# each of those nodes (`nodehost`, row numbers into `hosts`).
as_tree_states <- function(x) {
  if (inherits(x, "tarnvole_outbreak")) x <- x$states
  if (!inherits(x, "tarnvole_outbreak_states")) return(x)
  L <- 2L * x$nsamples - 1L
  p <- lik_structure(x$nodeparents, NULL, x$nsamples)$lparent
  structure(list(parents = p, times = x$nodetimes[seq_len(L), , drop = FALSE],
                 labels = x$labels, nodehost = x$nodehost[seq_len(L), , drop = FALSE],
                 hosts = x$hosts), class = "tarnvole_states")
}
