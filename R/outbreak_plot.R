# Figures of an outbreak fit: traces, the transmission tree on a calendar
# axis, the phylogeny coloured by host, the infector heat map.

#' Plot an outbreak posterior
#'
#' * `"trace"`: the traces of the log-posterior and of the estimated
#'   parameters over the kept iterations, one colour per chain, each panel
#'   titled with its effective sample size (and R-hat over several chains).
#' * `"transmission"`: one row per host on a calendar time axis (dates when
#'   the sampling times were dates): the 95% HPD interval of the host's
#'   infection time as a bar with its median as a dot, its sampling times as
#'   ticks, and an arrow from its most probable infector, drawn at the median
#'   infection time, darker and wider the more probable. Hosts are ordered
#'   down the maximum-clade-credibility transmission tree, so that infectees
#'   sit below their infectors.
#' * `"phylogeny"`: the phylogeny of the maximum-clade-credibility sample,
#'   on the same time axis, each branch coloured by the host it lies in (the
#'   colour changes where a transmission sits on it); node labels give the
#'   clade posteriors below 1. The hosts are those of that one sample, which
#'   places each transmission on its branch; the most probable host of each
#'   clade over all kept samples, with its share, is in the `host` and
#'   `host_posterior` annotations of [mcc_tree()] of the fit.
#' * `"infectors"`: the heat map of [infector_probabilities()].
#'
#' @param x A fit of [infer_outbreak()].
#' @param type Which figure.
#' @param prob Probability mass of the infection-time intervals.
#' @param labels Show the host (or sample) names; by default when there are
#'   at most 200 of them.
#' @param main A title, or `NULL` for none.
#' @param ... Passed to the underlying plot of `"infectors"`.
#' @return `x`, invisibly.
#' @examples
#' sim <- simulate_outbreak(6, sites = 500, mu = 1e-3, slope = 1, R = 1,
#'                          seed = 1)
#' fit <- infer_outbreak(sim$data$sequences, sim$data$times,
#'                       generation = c(shape = 4, mean = 10),
#'                       sampling = c(shape = 3, mean = 6),
#'                       iterations = 50, burnin = 50, seed = 1)
#' plot(fit)
#' plot(fit, "transmission")
#' plot(fit, "phylogeny")
#' @export
plot.tarnvole_outbreak <- function(x, type = c("trace", "transmission", "phylogeny", "infectors"),
                                   prob = 0.95, labels = NULL, main = NULL, ...) {
  type <- match.arg(type)
  if (!ncol(x$infectors)) stop("the fit holds no kept samples", call. = FALSE)
  switch(type,
         trace = plot_traces(x, main),
         transmission = plot_transmission(x, prob, labels, main),
         phylogeny = plot_outbreak_phylogeny(x, labels, main),
         infectors = plot(infector_probabilities(x), ...))
  invisible(x)
}

chain_colours <- function(n) {
  if (n == 1L) return("grey25")
  grDevices::hcl.colors(n, "Dark 3", alpha = 0.8)
}

plot_traces <- function(fit, main) {
  tr <- fit$trace
  cols <- setdiff(trace_columns(fit), "log_likelihood")
  chains <- sort(unique(tr$chain))
  cc <- chain_colours(length(chains))
  np <- length(cols)
  nc <- if (np > 3L) 2L else 1L
  old <- graphics::par(mfrow = c(ceiling(np / nc), nc), mar = c(3.5, 6, 2, 1), mgp = c(2.2, 0.7, 0),
                       oma = c(0, 0, if (is.null(main)) 0 else 1.5, 0))
  on.exit(graphics::par(old))
  lab <- c(log_posterior = "log-posterior", mu = "substitution rate mu", slope = "within-host slope",
           R = "reproduction number R", generation_mean = "mean generation interval",
           sampling_mean = "mean sampling interval")
  for (p in cols) {
    y <- tr[[p]]
    ess <- effective_size(y, tr$chain)
    rh <- scale_reduction(y, tr$chain)
    graphics::plot(range(tr$iteration), range(y), type = "n", xlab = "iteration", ylab = "",
                   las = 1)
    graphics::title(ylab = lab[[p]], line = 4.6)
    for (k in seq_along(chains)) {
      i <- tr$chain == chains[k]
      graphics::lines(tr$iteration[i], y[i], col = cc[k], lwd = 0.7)
    }
    graphics::title(main = sprintf("ESS %.0f%s", ess, if (is.na(rh)) "" else sprintf(", R-hat %.3f", rh)),
                    font.main = 1, cex.main = 0.95, adj = 0)
  }
  if (!is.null(main)) graphics::mtext(main, outer = TRUE, font = 2)
}

# The calendar axis: the offsets' values on the input's scale, and an axis
# in dates when the origin is a date.
time_axis <- function(origin, range_) {
  if (inherits(origin, "Date")) {
    d <- origin + range_
    at <- pretty(d, n = 6)
    fmt <- if (diff(range(as.numeric(at))) > 300) "%b %Y" else "%d %b"
    graphics::axis(1, at = as.numeric(at), labels = format(at, fmt))
  } else {
    graphics::axis(1)
  }
}

# The hosts in the order of a depth-first walk of the transmission tree
# `inf` (0 the index), infectees by their times.
tree_order <- function(inf, t) {
  out <- integer(0)
  visit <- function(h) {
    out <<- c(out, h)
    kids <- which(inf == h)
    for (k in kids[order(t[kids])]) visit(k)
  }
  for (r in which(inf == 0L)[order(t[inf == 0L])]) visit(r)
  c(out, setdiff(order(t), out))
}

probability_colour <- function(p) {
  ramp <- grDevices::colorRamp(c("#c6dbef", "#6baed6", "#08306b"))
  m <- ramp(pmin(pmax(p, 0), 1))
  grDevices::rgb(m[, 1], m[, 2], m[, 3], maxColorValue = 255)
}

plot_transmission <- function(fit, prob, labels, main) {
  hosts <- fit$hosts
  H <- length(hosts)
  s <- summary_hosts(fit, prob)
  org <- if (inherits(fit$origin, "Date")) as.numeric(fit$origin) else as.numeric(fit$origin)
  mcc <- mcc_transmission(fit)
  ord <- tree_order(as.integer(mcc$parent), s$median)
  y <- integer(H)
  y[ord] <- rev(seq_len(H))  # the index case at the top
  samp <- fit$samples
  sh <- match(samp$host, hosts)
  xr <- range(c(s$lower, samp$time)) + org
  if (is.null(labels)) labels <- H <= 200L
  cex <- min(0.8, 45 / H + 0.2)
  old <- graphics::par(mar = c(4, if (labels) 5 else 2, if (is.null(main)) 1 else 3, 1))
  on.exit(graphics::par(old))
  graphics::plot(xr, c(0.5, H + 0.5), type = "n", axes = FALSE, xlab = "", ylab = "", yaxs = "i")
  time_axis(fit$origin, xr - org)
  graphics::mtext(if (inherits(fit$origin, "Date")) "date" else "time", side = 1, line = 2.5)
  if (labels) graphics::axis(2, at = y, labels = hosts, las = 1, cex.axis = cex, tick = FALSE,
                             line = -0.8)
  graphics::abline(h = seq_len(H), col = "grey94", lwd = 0.5)
  bar <- max(1, min(4, 300 / H))
  graphics::segments(s$lower + org, y, s$upper + org, y, col = "#fdae6b", lwd = bar, lend = 1)
  graphics::points(s$median + org, y, pch = 19, cex = cex * 0.8, col = "#d94801")
  graphics::points(samp$time + org, y[sh], pch = "|", cex = cex, col = "grey20")
  # arrows from the most probable infector, the less probable ones first
  inf <- s$infector
  p <- s$probability
  k <- which(inf > 0L)
  k <- k[order(p[k])]
  graphics::arrows(s$median[k] + org, y[inf[k]], s$median[k] + org, y[k] + 0.3 * sign(y[inf[k]] - y[k]),
                   length = min(0.08, 4 / H + 0.03), lwd = 0.5 + 2.5 * p[k], col = probability_colour(p[k]))
  idx <- which(inf == 0L)
  graphics::points(s$median[idx] + org, y[idx], pch = 23, bg = probability_colour(p[idx]),
                   cex = 1.2 * max(cex, 0.6))
  graphics::box(bty = "l")
  pp <- c(0.25, 0.5, 0.75, 1)
  graphics::legend("topright", legend = c(sprintf("infector, p = %.2f", pp), "index case",
                                            sprintf("infection, %g%% HPD", round(100 * prob)),
                                            "sampling time"),
                   col = c(probability_colour(pp), "black", "#fdae6b", "grey20"),
                   lwd = c(0.5 + 2.5 * pp, NA, 3, NA), pch = c(NA, NA, NA, NA, 23, NA, 124),
                   pt.bg = c(rep(NA, 4), probability_colour(1), NA, NA),
                   bty = "n", cex = 0.75, inset = 0.01)
  if (!is.null(main)) graphics::title(main = main)
}

# Each host's most probable infector (row number, 0 the index) with its
# probability, and the median and HPD interval of its infection time, as
# offsets.
summary_hosts <- function(fit, prob) {
  H <- length(fit$hosts)
  best <- apply(fit$infectors, 1L, function(r) {
    tab <- tabulate(r + 1L, H + 1L)
    c(which.max(tab) - 1L, max(tab) / length(r))
  })
  ti <- apply(fit$infection_times, 1L, function(x) c(stats::median(x), hpd(x, prob)))
  list(infector = as.integer(best[1L, ]), probability = best[2L, ], median = ti[1L, ],
       lower = ti[2L, ], upper = ti[3L, ])
}

host_colours <- function(H) {
  # hues spread so that hosts next to each other in the tree differ
  base <- grDevices::hcl.colors(max(H, 2L), "Dark 3")
  stride <- max(1L, round(H / 2.618))
  while (H > 1L && stride > 1L && gcd(stride, H) != 1L) stride <- stride - 1L
  base[((seq_len(H) - 1L) * stride) %% H + 1L]
}

gcd <- function(a, b) if (b == 0) a else gcd(b, a %% b)

plot_outbreak_phylogeny <- function(fit, labels, main) {
  mcc <- mcc_tree(fit)
  b <- mcc$mcc_index
  st <- fit$states
  par <- st$nodeparents[, b]
  tm <- st$nodetimes[, b]
  host <- st$nodehost[, b]
  S <- st$nsamples
  L <- 2L * S - 1L
  N <- length(par)
  org <- as.numeric(fit$origin)
  # tips in a ladderised depth-first order of the likelihood tree
  lp <- lik_structure(par, tm, S)$lparent
  top <- which(lp == 0L)
  kids <- split(seq_len(L), factor(lp, levels = seq_len(L)))
  size <- integer(L)
  size[seq_len(S)] <- 1L
  for (v in order(tm[seq_len(L)], decreasing = TRUE)) if (v > S) size[v] <- sum(size[kids[[v]]])
  ypos <- numeric(L)
  nexty <- 0
  walk <- function(v) {
    if (v <= S) { nexty <<- nexty + 1; ypos[v] <<- nexty; return(invisible()) }
    k <- kids[[v]]
    k <- k[order(size[k])]
    for (c in k) walk(c)
    ypos[v] <<- mean(ypos[k])
  }
  walk(top)
  ypos <- S + 1 - ypos
  hc <- host_colours(length(fit$hosts))
  # order hosts by first appearance down the tree, for colours that differ
  # between neighbours
  seen <- unique(host[order(-ypos[seq_len(S)])])
  cmap <- integer(length(fit$hosts))
  cmap[seen] <- seq_along(seen)
  cmap[cmap == 0L] <- length(seen) + seq_len(sum(cmap == 0L))
  colr <- hc[cmap]
  root_t <- tm[which(par == 0L)]
  xr <- range(c(root_t, tm[seq_len(S)])) + org
  if (is.null(labels)) labels <- S <= 200L
  cex <- min(0.8, 45 / S + 0.2)
  old <- graphics::par(mar = c(4, 1, if (is.null(main)) 1 else 3, if (labels) 5 else 1))
  on.exit(graphics::par(old))
  graphics::plot(xr, c(0.5, S + 0.5), type = "n", axes = FALSE, xlab = "", ylab = "", yaxs = "i")
  time_axis(fit$origin, xr - org)
  graphics::mtext(if (inherits(fit$origin, "Date")) "date" else "time", side = 1, line = 2.5)
  lwd <- max(1, min(2.5, 200 / S))
  # each node's branch up to its parent, in the colour of the host it lies
  # in (the parent's host); infection nodes carry the colour change
  for (v in seq_len(N)) {
    p <- par[v]
    if (p == 0L) next
    yv <- if (v <= L) ypos[v] else ypos[child_of(par, v, L)]
    graphics::segments(tm[p] + org, yv, tm[v] + org, yv, col = colr[host[p]], lwd = lwd, lend = 1)
    if (p <= L) {
      graphics::segments(tm[p] + org, ypos[p], tm[p] + org, yv, col = colr[host[p]], lwd = lwd)
    }
  }
  inf_nodes <- (L + 1L):N
  graphics::points(tm[inf_nodes] + org, ypos[vapply(inf_nodes, child_of, 0L, par = par, L = L)],
                   pch = 18, cex = cex, col = "grey15")
  graphics::points(tm[seq_len(S)] + org, ypos[seq_len(S)], pch = 19, cex = cex * 0.7,
                   col = colr[host[seq_len(S)]])
  if (labels) {
    graphics::text(tm[seq_len(S)] + org, ypos[seq_len(S)], st$labels, pos = 4, cex = cex * 0.9,
                   xpd = TRUE, offset = 0.3)
  }
  # clade posteriors below 1, matched by their tips
  post <- clade_posteriors(mcc, st$labels)
  tipsets <- tip_sets(kids, S, st$labels)
  lab <- post[tipsets[(S + 1L):L]]
  show <- !is.na(lab) & lab < 0.995
  if (any(show)) {
    nodes <- (S + 1L):L
    graphics::text(tm[nodes[show]] + org, ypos[nodes[show]], sprintf("%.2f", lab[show]),
                   adj = c(1.15, -0.35), cex = cex * 0.8, col = "grey30")
  }
  graphics::box(bty = "l")
  graphics::legend("bottomleft", legend = c("transmission", "sample"), pch = c(18, 19),
                   col = c("grey15", "grey40"), bty = "n", cex = 0.75)
  if (!is.null(main)) graphics::title(main = main)
}

# The likelihood node below a node (itself when it is one).
child_of <- function(par, v, L) {
  while (v > L) v <- which(par == v)[1L]
  v
}

# Each node's tips as one sorted string, in the fit's numbering.
tip_sets <- function(kids, S, labels) {
  L <- length(kids)
  sets <- vector("list", L)
  for (i in seq_len(S)) sets[[i]] <- labels[i]
  done <- logical(L)
  done[seq_len(S)] <- TRUE
  get <- function(v) {
    if (!done[v]) { sets[[v]] <<- sort(unlist(lapply(kids[[v]], get))); done[v] <<- TRUE }
    sets[[v]]
  }
  vapply(seq_len(L), function(v) paste(get(v), collapse = "\r"), "")
}

# The clade posteriors of an MCC tree keyed by their tips.
clade_posteriors <- function(mcc, labels) {
  n <- length(mcc$tip.label)
  e <- mcc$edge
  kids <- split(e[, 2], factor(e[, 1], levels = seq_len(n + mcc$Nnode)))
  key <- tip_sets(kids, n, mcc$tip.label)
  stats::setNames(mcc$annotations$posterior, key)
}
