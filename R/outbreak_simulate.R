# Outbreaks drawn from the model: the transmission tree, the phylogeny inside
# it and the sequences along the phylogeny.

#' Simulate an outbreak from the model
#'
#' Draws a complete outbreak of `hosts` hosts from the model that
#' [infer_outbreak()] fits. Given the number of hosts, `R` is drawn from its
#' posterior given that number (`Gamma(shape + H - 1, rate + H)` for a
#' `Gamma(shape, rate)` prior) when not given; the transmission tree is
#' uniform over the rooted labelled trees on the hosts (as the Poisson
#' offspring process makes it, given the number of hosts); generation and
#' sampling intervals are independent gamma draws, the index case infected at
#' time 0; each host's minitree is drawn from the within-host coalescent
#' given its lineages; the sequences evolve along the phylogeny under
#' Jukes-Cantor from a uniform ancestral sequence. Parameters not given are
#' drawn from `priors`.
#'
#' @param hosts Number of hosts, 2 or more.
#' @param samples Samples per host: one number for all hosts, or one per
#'   host. A host's first sample follows its sampling interval; its further
#'   samples are taken at uniform times within one sampling mean after it.
#' @param generation,sampling `c(shape = , mean = )` of the gamma generation
#'   and sampling intervals; a mean of `NA` is drawn from its prior.
#' @param mu,slope,R The substitution rate, the within-host growth slope and
#'   the mean offspring number; `NULL` draws them from `priors`.
#' @param sites Sequence length.
#' @param priors Priors from [outbreak_priors()], for the parameters not
#'   given.
#' @param seed A seed for a reproducible draw (the caller's random stream
#'   is restored afterwards), or `NULL`.
#' @return A list of class `tarnvole_simulation` with `data` (what
#'   [infer_outbreak()] takes: `sequences`, a `DNAbin` matrix, `times`, the
#'   sampling times, and `hosts`, the host of each sample, both named by
#'   sample) and `truth`: `hosts` (the host names), `infectors` (each host's
#'   infector as a host number, 0 for the index case), `infection_times`,
#'   `phylogeny` (an ape `phylo` in units of time, with `node.host`, the host
#'   of each internal node, and `root.time`), `nodes` (the node vectors in the
#'   sampler's numbering: `nodeparents`, `nodetimes`, `nodehost`) and
#'   `parameters`.
#' @examples
#' sim <- simulate_outbreak(10, sites = 500, mu = 5e-4, seed = 1)
#' sim$truth$infectors
#' @export
simulate_outbreak <- function(hosts, samples = 1L, generation = c(shape = 4, mean = 10),
                              sampling = c(shape = 3, mean = 6), mu = NULL, slope = NULL,
                              R = NULL, sites = 1000L, priors = outbreak_priors(), seed = NULL) {
  H <- check_count(hosts, "hosts", 2)
  if (!is.numeric(samples) || !(length(samples) %in% c(1L, H)) || any(!is.finite(samples)) ||
      any(samples < 1) || any(samples != round(samples))) {
    stop(sprintf("`samples` must be one whole number of 1 or more, or one per host (%d)", H),
         call. = FALSE)
  }
  samples <- rep_len(as.integer(samples), H)
  sites <- check_count(sites, "sites", 1)
  if (!inherits(priors, "tarnvole_priors")) stop("`priors` must come from outbreak_priors()", call. = FALSE)
  gen <- sim_interval(generation, "generation")
  smp <- sim_interval(sampling, "sampling")
  with_seed(seed, {
    pr <- priors
    if (is.na(gen[["mean"]])) {
      if (is.null(pr$generation_mean)) stop("a generation mean of NA needs `priors$generation_mean`", call. = FALSE)
      gen[["mean"]] <- 1 / stats::rgamma(1, pr$generation_mean[["shape"]], pr$generation_mean[["scale"]])
    }
    if (is.na(smp[["mean"]])) {
      if (is.null(pr$sampling_mean)) stop("a sampling mean of NA needs `priors$sampling_mean`", call. = FALSE)
      smp[["mean"]] <- 1 / stats::rgamma(1, pr$sampling_mean[["shape"]], pr$sampling_mean[["scale"]])
    }
    if (is.null(mu)) mu <- stats::rlnorm(1, pr$mu[["meanlog"]], pr$mu[["sdlog"]])
    if (is.null(slope)) slope <- 1 / stats::rgamma(1, pr$slope[["shape"]], pr$slope[["scale"]])
    if (is.null(R)) R <- stats::rgamma(1, pr$R[["shape"]] + H - 1, pr$R[["rate"]] + H)
    mu <- check_positive(mu, "mu"); slope <- check_positive(slope, "slope"); R <- check_positive(R, "R")
    inf <- random_rooted_tree(H)
    # infection times down the tree, first samples after them
    t <- numeric(H)
    for (h in transmission_order(inf)) {
      if (inf[h] > 0L) t[h] <- t[inf[h]] + stats::rgamma(1, gen[["shape"]], gen[["shape"]] / gen[["mean"]])
    }
    first <- t + stats::rgamma(H, smp[["shape"]], smp[["shape"]] / smp[["mean"]])
    hostnames <- sprintf(paste0("h%0", nchar(H), "d"), seq_len(H))
    samplehost <- rep(seq_len(H), samples)
    stimes <- first[samplehost]
    extra <- duplicated(samplehost)
    stimes[extra] <- stimes[extra] + stats::runif(sum(extra)) * smp[["mean"]]
    snames <- if (all(samples == 1L)) hostnames else
      paste0(hostnames[samplehost], "_", stats::ave(samplehost, samplehost, FUN = seq_along))
    dat <- list(samples = snames, times = stimes, samplehost = samplehost, hostnames = hostnames)
    om <- outbreak_constants(dat, list(generation = gen, sampling = smp))
    v <- transmission_skeleton(om, inf, t, stimes)
    for (h in seq_len(H)) {
      new <- NULL
      for (try in 1:100) if (!is.null(new <- redraw_minitree(v, h, t[h], om, slope, inf))) break
      if (is.null(new)) stop("could not draw a minitree; the slope may be too small", call. = FALSE)
      v <- new
    }
    phy <- outbreak_phylo(v, om, snames, hostnames)
    seqs <- simulate_jc(v, om, mu, sites, snames)
  })
  names(stimes) <- snames
  truth <- list(hosts = hostnames, infectors = stats::setNames(inf, hostnames),
                infection_times = stats::setNames(t, hostnames), phylogeny = phy, nodes = v,
                parameters = c(mu = mu, slope = slope, generation_mean = gen[["mean"]],
                               sampling_mean = smp[["mean"]], R = R,
                               generation_shape = gen[["shape"]], sampling_shape = smp[["shape"]]))
  structure(list(data = list(sequences = seqs, times = stimes,
                             hosts = stats::setNames(hostnames[samplehost], snames)),
                 truth = truth), class = "tarnvole_simulation")
}

sim_interval <- function(x, arg) {
  ok <- is.numeric(x) && length(x) == 2L && setequal(names(x), c("shape", "mean")) &&
    is.finite(x[["shape"]]) && x[["shape"]] > 0 &&
    (is.na(x[["mean"]]) || (is.finite(x[["mean"]]) && x[["mean"]] > 0))
  if (!isTRUE(ok)) {
    stop(sprintf("`%s` must be c(shape = , mean = ), positive (the mean may be NA); got %s",
                 arg, paste(format(x, trim = TRUE), collapse = ", ")), call. = FALSE)
  }
  x[c("shape", "mean")]
}

#' @export
print.tarnvole_simulation <- function(x, ...) {
  p <- x$truth$parameters
  cat(sprintf("Simulated outbreak: %d hosts, %d samples, %d sites\n", length(x$truth$hosts),
              nrow(x$data$sequences), ncol(x$data$sequences)))
  cat(sprintf("mu %.3g, slope %.3g, generation mean %.3g, sampling mean %.3g, R %.3g\n",
              p[["mu"]], p[["slope"]], p[["generation_mean"]], p[["sampling_mean"]], p[["R"]]))
  invisible(x)
}

# A uniform rooted labelled tree on H nodes as a parent vector (0 for the
# root): a uniform labelled tree from a random Pruefer sequence, rooted at a
# uniform node.
random_rooted_tree <- function(H) {
  if (H == 2L) {
    root <- sample.int(2L, 1L)
    inf <- integer(2L)
    inf[3L - root] <- root
    return(inf)
  }
  seq_ <- sample.int(H, H - 2L, replace = TRUE)
  deg <- tabulate(seq_, H) + 1L
  from <- to <- integer(H - 1L)
  for (k in seq_along(seq_)) {
    leaf <- which(deg == 1L)[1L]
    from[k] <- leaf; to[k] <- seq_[k]
    deg[leaf] <- 0L
    deg[seq_[k]] <- deg[seq_[k]] - 1L
  }
  last <- which(deg == 1L)
  from[H - 1L] <- last[1L]; to[H - 1L] <- last[2L]
  root <- sample.int(H, 1L)
  inf <- integer(H)
  seen <- root
  frontier <- root
  while (length(frontier)) {
    nxt <- integer(0)
    for (u in frontier) {
      nb <- c(to[from == u], from[to == u])
      nb <- nb[!(nb %in% seen)]
      inf[nb] <- u
      seen <- c(seen, nb)
      nxt <- c(nxt, nb)
    }
    frontier <- nxt
  }
  inf
}

# Hosts ordered so that every infector comes before its infectees.
transmission_order <- function(inf) {
  out <- which(inf == 0L)
  while (length(out) < length(inf)) out <- c(out, which(inf %in% out & !(seq_along(inf) %in% out)))
  out
}

# Node vectors with the samples and infection nodes placed and each host's
# coalescences allotted; the minitrees are drawn afterwards.
transmission_skeleton <- function(om, inf, t, stimes) {
  S <- om$S; L <- om$L; H <- om$H
  v <- list(nodeparents = integer(om$N), nodetimes = numeric(om$N), nodehost = integer(om$N))
  v$nodetimes[seq_len(S)] <- stimes
  v$nodehost[seq_len(S)] <- om$samplehost
  v$nodetimes[L + seq_len(H)] <- t
  v$nodehost[L + seq_len(H)] <- seq_len(H)
  need <- lengths(om$hostsamples) + tabulate(inf[inf > 0L], H) - 1L
  if (S > 1L) v$nodehost[S + seq_len(S - 1L)] <- rep(seq_len(H), need)
  v
}

# The phylogeny as an ape phylo (infection nodes merged into the branches),
# with the host of each internal node in `node.host` and the time of the
# root in `root.time`.
outbreak_phylo <- function(v, om, snames, hostnames) {
  S <- om$S; L <- om$L
  phy <- nodes_to_phylo(v$nodeparents, v$nodetimes, snames)
  # nodes_to_phylo numbers the top node S + 1 and the other coalescences
  # after it in their order
  top <- which(likelihood_parents(v, om) == 0L)
  coal <- c(top, setdiff((S + 1L):L, top))
  phy$node.host <- hostnames[v$nodehost[coal]]
  phy$root.time <- v$nodetimes[top]
  phy
}

# Jukes-Cantor sequences along the phylogeny: each branch of length b
# redraws a site's state uniformly from all four with probability
# 1 - exp(-mu b).
simulate_jc <- function(v, om, mu, sites, snames) {
  S <- om$S; L <- om$L
  lp <- likelihood_parents(v, om)
  len <- v$nodetimes[seq_len(L)] - v$nodetimes[pmax(lp, 1L)]
  seqs <- matrix(0L, L, sites)
  order_ <- order(v$nodetimes[seq_len(L)])  # parents before children
  for (x in order_) {
    if (lp[x] == 0L) {
      seqs[x, ] <- sample.int(4L, sites, replace = TRUE)
    } else {
      s <- seqs[lp[x], ]
      hit <- stats::runif(sites) < -expm1(-mu * len[x])
      s[hit] <- sample.int(4L, sum(hit), replace = TRUE)
      seqs[x, ] <- s
    }
  }
  chars <- matrix(c("a", "c", "g", "t")[seqs[seq_len(S), , drop = FALSE]], S, sites,
                  dimnames = list(snames, NULL))
  ape::as.DNAbin(chars)
}
