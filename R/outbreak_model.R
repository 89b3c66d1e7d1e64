# The outbreak model: priors, densities and the state of a transmission tree
# with the phylogeny embedded in it.
#
# Node numbering (shared with the likelihood routines): with S samples and H
# hosts, nodes 1..S are the samples, S+1..2S-1 the coalescences (each inside
# one host), and node 2S-1+h is host h's infection, a pass-through node at
# its infection time; the index case's infection node is the root. `nodehost`
# gives every node's host (an infection node belongs to the host infected).
#
# A branch of the phylogeny is named by its lower node y and lies in the host
# of its upper node: host(parent(y)). The lineages of host h are the branches
# that lie in h; its coalescences are their upper ends. Each branch carries at
# most one infection node, because a host that infects another holds a sample
# as well, hence a coalescence below its own infection.

#' Priors of the outbreak model
#'
#' The prior distributions that [infer_outbreak()] puts on the parameters it
#' estimates and that [simulate_outbreak()] draws from when a parameter is not
#' given. The families are chosen so that the slope, the interval means and
#' `R` have conjugate updates.
#'
#' * `mu`, the substitution rate per site and unit of time: log-normal with
#'   `meanlog` and `sdlog`. The default (median 1e-5 per day, sdlog 3) spans
#'   five orders of magnitude.
#' * `slope`, the within-host growth of the effective population size
#'   (`N(tau) = slope * tau`): inverse gamma with `shape` and `scale` (mean
#'   `scale / (shape - 1)`); default shape 2, scale 1.
#' * `R`, the mean number of hosts each host infects: gamma with `shape` and
#'   `rate`; default shape 1, rate 1.
#' * `generation_mean`, `sampling_mean`: inverse gamma with `shape` and
#'   `scale`. `NULL` (the default) centres the prior on the mean given in
#'   `generation` or `sampling`: shape 3 and scale twice that mean, so that
#'   its mean is the given one and its standard deviation as large.
#'
#' @param mu,slope,R,generation_mean,sampling_mean Named numeric vectors of
#'   the distributions' parameters, as above.
#' @return An object of class `tarnvole_priors`.
#' @examples
#' outbreak_priors(mu = c(meanlog = log(3e-5), sdlog = 0.5))
#' @export
outbreak_priors <- function(mu = c(meanlog = log(1e-5), sdlog = 3),
                            slope = c(shape = 2, scale = 1),
                            R = c(shape = 1, rate = 1),
                            generation_mean = NULL, sampling_mean = NULL) {
  pr <- list(mu = check_prior(mu, c("meanlog", "sdlog"), "mu", positive = "sdlog"),
             slope = check_prior(slope, c("shape", "scale"), "slope"),
             R = check_prior(R, c("shape", "rate"), "R"),
             generation_mean = if (!is.null(generation_mean))
               check_prior(generation_mean, c("shape", "scale"), "generation_mean"),
             sampling_mean = if (!is.null(sampling_mean))
               check_prior(sampling_mean, c("shape", "scale"), "sampling_mean"))
  structure(pr, class = "tarnvole_priors")
}

check_prior <- function(x, keys, what, positive = keys) {
  if (!is.numeric(x) || length(x) != length(keys) || !setequal(names(x), keys)) {
    stop(sprintf("the prior of %s must be a named numeric vector c(%s)", what,
                 paste(sprintf("%s = ", keys), collapse = ", ")), call. = FALSE)
  }
  x <- x[keys]
  if (any(!is.finite(x)) || any(x[positive] <= 0)) {
    stop(sprintf("the prior of %s needs finite values, and %s above 0; got %s", what,
                 paste(positive, collapse = " and "),
                 paste(sprintf("%s = %s", keys, format(x)), collapse = ", ")), call. = FALSE)
  }
  x
}

#' @export
print.tarnvole_priors <- function(x, ...) {
  show <- function(v, fam) if (is.null(v)) "centred on the given mean" else
    sprintf("%s(%s)", fam, paste(sprintf("%s = %s", names(v), format(v, digits = 4)), collapse = ", "))
  cat("Priors of the outbreak model\n")
  cat("  mu:              ", show(x$mu, "log-normal"), "\n", sep = "")
  cat("  slope:           ", show(x$slope, "inverse gamma"), "\n", sep = "")
  cat("  R:               ", show(x$R, "gamma"), "\n", sep = "")
  cat("  generation_mean: ", show(x$generation_mean, "inverse gamma"), "\n", sep = "")
  cat("  sampling_mean:   ", show(x$sampling_mean, "inverse gamma"), "\n", sep = "")
  invisible(x)
}

# The prior of an interval mean: the one given, or centred on `mean`.
mean_prior <- function(pr, mean) {
  if (is.null(pr)) c(shape = 3, scale = 2 * mean) else pr
}

# Log densities of the parameter priors.
dinvgamma_log <- function(x, shape, scale) {
  shape * log(scale) - lgamma(shape) - (shape + 1) * log(x) - scale / x
}

param_logprior <- function(par, pr, estimate) {
  lp <- 0
  if ("mu" %in% estimate) lp <- lp + stats::dlnorm(par[["mu"]], pr$mu[["meanlog"]], pr$mu[["sdlog"]], log = TRUE)
  if ("slope" %in% estimate) lp <- lp + dinvgamma_log(par[["slope"]], pr$slope[["shape"]], pr$slope[["scale"]])
  if ("R" %in% estimate) lp <- lp + stats::dgamma(par[["R"]], pr$R[["shape"]], pr$R[["rate"]], log = TRUE)
  if ("generation" %in% estimate) lp <- lp + dinvgamma_log(par[["generation_mean"]],
    pr$generation_mean[["shape"]], pr$generation_mean[["scale"]])
  if ("sampling" %in% estimate) lp <- lp + dinvgamma_log(par[["sampling_mean"]],
    pr$sampling_mean[["shape"]], pr$sampling_mean[["scale"]])
  lp
}

# ---- the state ---------------------------------------------------------------

# The host of each node's parent (0 for the root): the host a branch lies in.
parent_host <- function(v) c(0L, v$nodehost)[v$nodeparents + 1L]

# Likelihood parent of each sample and coalescence, past the infection
# nodes; 0 for the top of the phylogeny.
likelihood_parents <- function(v, om) {
  lik_structure(v$nodeparents, NULL, om$S)$lparent
}

# Infector of each host (0 for the index case) and infection times.
infectors_of <- function(v, om) {
  c(0L, v$nodehost)[v$nodeparents[om$infection_nodes] + 1L]
}

# Pieces of the log density of host h's minitree that do not depend on the
# slope r: the number of coalescences nc, the sum of their log tau, and A,
# the integral over log tau of choose(k, 2) with k the lineages present
# (tau = time since infection). The log density is -nc log r - slt - A / r.
# A is summed over pairs of branches as the length in log tau that both
# span, which needs no sorting: the minitree's top branch, alone until the
# first coalescence, takes no part.
mini_parts <- function(v, h, om, ph = parent_host(v)) {
  e <- om$nodes[ph == h]
  m <- length(e)
  # a binary tree on its lineage ends: 2 nc + 1 branches
  if (m == 1L) return(c(0, 0, 0))
  tm <- v$nodetimes
  th <- tm[om$L + h]
  lt <- log(tm[e] - th)
  p <- v$nodeparents[e]
  below <- p <= om$L
  lo <- log(tm[p[below]] - th)
  hi <- lt[below]
  # every pair (i, j) of those branches, i running fastest (pmin.int() and
  # pmax.int() recycle the branches of i along those of j)
  n <- length(hi)
  j <- rep.int(n, n)
  both <- pmin.int(hi, rep.int(hi, j)) - pmax.int(lo, rep.int(lo, j))
  c((m - 1L) / 2, sum(lt[om$coal[e]]), (sum(both[both > 0]) - sum(hi - lo)) / 2)
}

# mini_parts() of each of `hosts`, as the columns of a matrix (`ph` the
# hosts of the parents in `v`): host by host for a few hosts (the one or two
# of most moves without vapply()), else all at once by minitrees_parts().
hosts_parts <- function(v, hosts, om, ph = parent_host(v)) {
  k <- length(hosts)
  if (k > 4L) return(minitrees_parts(v, hosts, om, ph))
  if (k > 2L || k == 0L) return(vapply(hosts, mini_parts, numeric(3L), v = v, om = om, ph = ph))
  x <- mini_parts(v, hosts[1L], om, ph)
  if (k == 2L) x <- c(x, mini_parts(v, hosts[2L], om, ph))
  dim(x) <- c(3L, k)  # (what matrix() gives, without its call)
  x
}

# mini_parts() of many hosts in one pass over their branches, bit for bit
# the same: the same branches in the same order (each host's by node
# number, as a stable order of the branches by host keeps them), the same
# arithmetic element by element, and each host's sums added up by
# group_sums() in the order and precision of sum().
minitrees_parts <- function(v, hosts, om, ph = parent_host(v)) {
  uh <- unique(hosts)
  k <- length(uh)
  col <- match(ph, uh, 0L)
  e <- om$nodes[col > 0L]
  ce <- col[e]
  o <- order(ce)
  e <- e[o]
  ce <- ce[o]
  m <- tabulate(ce, k)
  tm <- v$nodetimes
  th <- tm[om$L + uh]
  p <- v$nodeparents[e]
  lt <- log(tm[e] - th[ce])
  # the coalescences' log tau, the other branches' taken as 0
  lc <- lt
  lc[e <= om$S | e > om$L] <- 0
  s1 <- group_sums(lc, ce, m)
  below <- p <= om$L
  cb <- ce[below]
  lo <- log(tm[p[below]] - th[cb])
  hi <- lt[below]
  # every pair (i, j) of a host's branches below a coalescence, i running
  # fastest, host after host
  nb <- tabulate(cb, k)
  pj <- rep.int(seq_along(cb), nb[cb])
  pi <- sequence(nb[cb], from = (cumsum(nb) - nb)[cb] + 1L)
  both <- pmin.int(hi[pi], hi[pj]) - pmax.int(lo[pi], lo[pj])
  both[!(both > 0)] <- 0
  parts <- rbind((m - 1L) / 2, s1, (group_sums(both, cb[pj], nb * nb) - group_sums(hi - lo, cb, nb)) / 2,
                 deparse.level = 0)
  parts[, match(hosts, uh), drop = FALSE]
}

# The sums of x by group, for x ordered by group `g` (1..k) with `n`
# elements in each: colSums() of a zero-padded matrix, one column a group,
# which adds each column in order in the extended precision of sum(), so
# that each group's sum is what sum() gives on its elements (and a 0 added
# in between leaves a sum as it was).
group_sums <- function(x, g, n) {
  k <- length(n)
  rows <- max(n, 1L)
  pos <- seq_along(g) - (cumsum(n) - n)[g]
  mat <- numeric(rows * k)
  mat[(g - 1L) * rows + pos] <- x
  .colSums(mat, rows, k)
}

mini_logdens <- function(parts, r) {
  -parts[1L] * log(r) - parts[2L] - parts[3L] / r
}

# The summed log densities of the minitrees, from their pieces (one column
# a host).
minitrees_logdens <- function(parts, r) {
  sum(-parts[1L, ] * log(r) - parts[2L, ] - parts[3L, ] / r)
}

# Log prior of the transmission tree given the parameters, host by host:
# host h's generation interval (none for the index case) and sampling
# interval. The offspring term exp(-R H) R^(H-1) is added with the
# parameters, since it changes only with R. `t` are the infection times,
# `inf` the infectors, `hs` the hosts wanted.
trans_terms <- function(t, inf, om, par, hs = seq_along(t)) {
  gs <- om$generation_shape
  ss <- om$sampling_shape
  ih <- inf[hs]
  nz <- ih > 0L
  s <- stats::dgamma(om$first[hs] - t[hs], ss, ss / par[["sampling_mean"]], log = TRUE)
  # without the index case among them (most calls), no zeros to fill in
  if (all(nz)) return(stats::dgamma(t[hs] - t[ih], gs, gs / par[["generation_mean"]], log = TRUE) + s)
  g <- numeric(length(hs))
  g[nz] <- stats::dgamma(t[hs[nz]] - t[ih[nz]], gs, gs / par[["generation_mean"]], log = TRUE)
  g + s
}

trans_logprior <- function(v, om, par) {
  sum(trans_terms(v$nodetimes[om$L + seq_len(om$H)], infectors_of(v, om), om, par))
}

offspring_logprior <- function(R, H) (H - 1) * log(R) - R * H

# Checks that `v` is a valid embedding of a phylogeny in a transmission
# tree; returns NULL when it is, else a sentence saying what is wrong.
embedding_problem <- function(v, om) {
  S <- om$S; L <- om$L; H <- om$H; N <- L + H
  par <- v$nodeparents; tm <- v$nodetimes; host <- v$nodehost
  if (length(par) != N || length(tm) != N || length(host) != N) return("node vectors of the wrong length")
  if (anyNA(par) || anyNA(tm) || anyNA(host)) return("missing values in the node vectors")
  if (any(par < 0L | par > N)) return("a parent outside the tree")
  roots <- which(par == 0L)
  a <- L + seq_len(H)
  if (length(roots) != 1L || roots <= L) return("the root is not an infection node")
  if (!identical(host[a], seq_len(H))) return("an infection node of the wrong host")
  if (!identical(host[seq_len(S)], om$samplehost)) return("a sample in the wrong host")
  if (any(host < 1L | host > H)) return("a node without a host")
  kids <- tabulate(par, N)
  if (any(kids[seq_len(S)] != 0L)) return("a sample with children")
  if (any(kids[(S + 1L):L] != 2L) && S > 1L) return("a coalescence without exactly two children")
  if (any(kids[a] != 1L)) return("an infection node without exactly one child")
  nr <- par > 0L
  if (any(!(tm[nr] > tm[par[nr]]))) return(sprintf("node %d is not later than its parent", which(nr)[!(tm[nr] > tm[par[nr]])][1]))
  ph <- c(0L, host)[par + 1L]
  # a coalescence lies in its own host; an infection node hangs from a
  # coalescence of its infector; a sample or the top of a minitree from a
  # node of its own host
  coal <- (S + 1L):L
  if (S > 1L && any(ph[coal] != host[coal])) return("a coalescence outside its host")
  nonroot <- a[par[a] > 0L]
  if (any(par[nonroot] > L) || any(par[nonroot] <= S)) return("an infection node not hanging from a coalescence")
  tips <- seq_len(S)
  if (any(ph[tips] != host[tips])) return("a sample hanging from another host's node")
  # each host's branches: two below each of its coalescences and one below
  # its infection node (a binary tree joining its lineage ends)
  nbranch <- tabulate(ph[ph > 0L], H)
  ncoal <- if (S > 1L) tabulate(host[coal], H) else integer(H)
  if (any(nbranch != 2L * ncoal + 1L)) return("a host whose minitree is not one tree")
  NULL
}
