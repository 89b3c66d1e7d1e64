## The outbreak sampler given what TransPhylo is given in
## bench/outbreak_peers.R: the true dated phylogeny. Two ways:
##
##   fixed_tree_fit(sim, iterations, thin, burnin, seed, check, start)
##     The chain runs only the moves that keep the dated phylogeny (the
##     samples' and coalescences' likelihood parents and times) as it is:
##     infection times slid along their branches, the index case's infection
##     time, where on the phylogeny a transmission sits (up past the
##     infector's coalescence or down past the host's own), the exchange of an
##     infectee with its infector at the top of the infector's minitree, the
##     slope with the infection times, and the Gibbs updates of the slope and
##     R. Left out: the minitree redraws, the infector move (a regraft), the
##     swap, the coalescence-time and subtree moves, the slope with the
##     deepest coalescences, and mu (the likelihood is a constant on a fixed
##     phylogeny, so mu stays at the truth and takes no part). The chain starts
##     from the true phylogeny with a transmission tree drawn at random among
##     those it can carry (random_colouring(), embed_colouring()), not from
##     the true one (start = "truth": from the true one).
##
##   rescaled_sim(sim, factor, seed)
##     The same outbreak with sequences simulated afresh along the true
##     phylogeny at `factor` times the substitution rate: bench_fit() on it
##     sees a phylogeny that the sequences pin down more and more tightly.
##
## Both use the package's internals (tarnvole:::), which these benchmarks may.

## A colouring of the phylogeny by hosts: every sample node has its host;
## each host's nodes must be a connected piece of the phylogeny holding its
## own sample, which is what an embedding with one sample per host and no
## unsampled hosts needs (`col`, over the samples and coalescences).
## random_colouring() draws one: from the latest node back, every
## coalescence takes the host of one of its two children, chosen at random.
random_colouring <- function(v, om) {
  S <- om$S; L <- om$L
  if (S != om$H) stop("the colourings here take one sample per host")
  lp <- tarnvole:::likelihood_parents(v, om)
  col <- integer(L)
  col[seq_len(S)] <- om$samplehost
  kids <- split(seq_len(L), factor(lp, levels = seq_len(L)))
  for (x in order(v$nodetimes[seq_len(L)], decreasing = TRUE)) {
    if (x > S) {
      k <- kids[[x]]
      col[x] <- col[k[sample.int(2L, 1L)]]
    }
  }
  col
}

## The node vectors of the embedding of phylogeny `v` (its samples' and
## coalescences' likelihood parents and times, shifted by `origin_shift`)
## with colouring `col`: host k's infection node goes on the branch above the
## top node of its piece, at a time uniform on it; the index case's, up to a
## sampling mean above the root.
embed_colouring <- function(v, om, col, origin_shift, sampling_mean) {
  L <- om$L; H <- om$H
  lp <- tarnvole:::likelihood_parents(v, om)
  tm <- v$nodetimes[seq_len(L)] - origin_shift
  N <- L + H
  par <- integer(N); t <- numeric(N); host <- integer(N)
  t[seq_len(L)] <- tm
  host[seq_len(L)] <- col
  host[L + seq_len(H)] <- seq_len(H)
  for (x in seq_len(L)) {
    p <- lp[x]
    a <- L + col[x]
    if (p == 0L) {
      par[x] <- a; par[a] <- 0L
      t[a] <- tm[x] - sampling_mean * stats::runif(1)
    } else if (col[x] == col[p]) {
      par[x] <- p
    } else {
      par[x] <- a; par[a] <- p
      t[a] <- tm[p] + stats::runif(1) * (tm[x] - tm[p])
    }
  }
  list(nodeparents = par, nodetimes = t, nodehost = host)
}

## The moves of the sampler that keep the dated phylogeny as it is.
fixed_tree_moves <- c("infection_time", "index_time", "location", "exchange")

fixed_tree_fit <- function(sim, iterations, thin = 1L, burnin = iterations %/% 4L, seed = 1L,
                           check = FALSE, start = c("random", "truth")) {
  start <- match.arg(start)
  p <- sim$truth$parameters
  generation <- c(shape = p[["generation_shape"]], mean = p[["generation_mean"]])
  sampling <- c(shape = p[["sampling_shape"]], mean = p[["sampling_mean"]])
  # the settings infer_outbreak() makes for bench_fit(), with mu fixed and
  # only the moves above
  priors <- outbreak_priors()
  priors$generation_mean <- tarnvole:::mean_prior(priors$generation_mean, generation[["mean"]])
  priors$sampling_mean <- tarnvole:::mean_prior(priors$sampling_mean, sampling[["mean"]])
  settings <- list(generation = generation, sampling = sampling, estimate = c("slope", "R"),
                   priors = priors, iterations = as.integer(iterations), thin = as.integer(thin),
                   burnin = as.integer(burnin), seed = seed, likelihood = TRUE,
                   moves = fixed_tree_moves, weights = NULL)
  dat <- tarnvole:::outbreak_data(sim$data$sequences, sim$data$times, NULL)
  if (!identical(dat$samples, names(sim$data$times)))
    stop("the sampler's tips are not in the simulation's sample order")
  par <- c(mu = p[["mu"]], slope = 1, generation_mean = generation[["mean"]],
           sampling_mean = sampling[["mean"]], R = 1)
  set.seed(seed)
  om <- tarnvole:::outbreak_constants(dat, settings)
  v0 <- sim$truth$nodes
  v <- if (start == "truth") {
    v0$nodetimes <- v0$nodetimes - dat$origin
    v0
  } else embed_colouring(v0, om, random_colouring(v0, om), dat$origin, sampling[["mean"]])
  problem <- tarnvole:::embedding_problem(v, om)
  if (!is.null(problem)) stop("the starting state is no embedding: ", problem)
  st <- tarnvole:::outbreak_state(dat, par, settings, v = v)
  st$step <- tarnvole:::start_steps(sampling)
  # the slope's random walk with the deepest coalescences moves the
  # phylogeny: none of it (its companion with the infection times stays)
  st$moves$steps[["slope"]] <- 0L
  fit <- tarnvole:::run_outbreak(st, as.integer(iterations), as.integer(burnin), FALSE, check,
                                 chain = 1L, first = 0L)
  fit$fixed <- fixed_tree_problem(fit, v, om)
  fit
}

## Whether every kept state has the starting state's dated phylogeny: the
## likelihood parents of the samples and coalescences, and their times, bit
## for bit. Returns the number of kept states that differ (0 when it holds).
fixed_tree_problem <- function(fit, v, om) {
  lp0 <- tarnvole:::likelihood_parents(v, om)
  L <- om$L
  lp <- tarnvole:::lik_structure(fit$states$nodeparents, NULL, om$S)$lparent
  tm <- fit$states$nodetimes[seq_len(L), , drop = FALSE]
  sum(colSums(lp != lp0) > 0L | colSums(tm != v$nodetimes[seq_len(L)]) > 0L)
}

## The outbreak `sim` with its sequences drawn afresh along the true
## phylogeny, at `factor` times its substitution rate (the sampler's Jukes-
## Cantor simulation on the true node vectors); everything else as it was.
rescaled_sim <- function(sim, factor, seed) {
  v <- sim$truth$nodes
  snames <- names(sim$data$times)
  dat <- list(samples = snames, times = unname(sim$data$times),
              samplehost = match(sim$data$hosts[snames], sim$truth$hosts),
              hostnames = sim$truth$hosts)
  p <- sim$truth$parameters
  om <- tarnvole:::outbreak_constants(dat, list(generation = c(shape = p[["generation_shape"]], mean = p[["generation_mean"]]),
                                                sampling = c(shape = p[["sampling_shape"]], mean = p[["sampling_mean"]])))
  mu <- p[["mu"]] * factor
  set.seed(seed)
  sim$data$sequences <- tarnvole:::simulate_jc(v, om, mu, ncol(sim$data$sequences), snames)
  sim$truth$parameters[["mu"]] <- mu
  sim$rate_factor <- factor
  sim
}
