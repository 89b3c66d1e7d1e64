# Reading an outbreak posterior: parameter summaries with effective sample
# sizes and potential scale reductions, who infected whom and when, and the
# conversion to coda's objects.

# The trace columns of the parameters a fit estimated, after the
# log-posterior and log-likelihood.
trace_columns <- function(fit) {
  est <- fit$settings$estimate
  col <- c(mu = "mu", slope = "slope", R = "R", generation = "generation_mean",
           sampling = "sampling_mean")
  c("log_posterior", "log_likelihood", unname(col[names(col) %in% est]))
}

# Effective sample size of one chain's draws, as coda's effectiveSize()
# estimates it: the variance over the spectral density at frequency zero of
# an autoregressive model chosen by AIC (coda's spectrum0.ar), 0 for a
# constant series (or one that only drifts linearly).
ess_ar <- function(x) {
  n <- length(x)
  if (n < 2L) return(0)
  z <- seq_len(n)
  res <- stats::residuals(stats::lm(x ~ z))
  if (isTRUE(all.equal(stats::sd(res), 0))) return(0)
  a <- stats::ar(x, aic = TRUE)
  density0 <- a$var.pred / (1 - sum(a$ar))^2
  if (density0 == 0) 0 else n * stats::var(x) / density0
}

# Effective sample size of the draws `x` split into chains by `chain`:
# coda's when installed (the same estimate), the sum over chains.
effective_size <- function(x, chain = rep(1L, length(x))) {
  parts <- split(x, chain)
  if (requireNamespace("coda", quietly = TRUE)) {
    return(sum(vapply(parts, function(p) unname(coda::effectiveSize(coda::mcmc(p))), 0)))
  }
  sum(vapply(parts, ess_ar, 0))
}

# The shortest interval holding round(prob * n) + 1 of the n sorted draws, as
# coda's HPDinterval() takes it.
hpd <- function(x, prob = 0.95) {
  x <- sort(x)
  n <- length(x)
  if (n == 0L) return(c(NA_real_, NA_real_))
  if (n == 1L) return(c(x, x))
  gap <- max(1L, min(n - 1L, round(n * prob)))
  init <- seq_len(n - gap)
  i <- which.min(x[init + gap] - x[init])
  c(x[i], x[i + gap])
}

# Potential scale reduction of draws split into chains (cut to the
# shortest chain's length), as the point estimate of coda's gelman.diag()
# with autoburnin = FALSE: sqrt(d (n - 1) / n + (m + 1) / m B / (n W))
# with W the mean within-chain variance, B / n the variance of the chain
# means and d = (df + 3) / (df + 1) its degrees-of-freedom correction. NA for
# one chain.
scale_reduction <- function(x, chain) {
  parts <- split(x, chain)
  m <- length(parts)
  n <- min(lengths(parts))
  if (m < 2L || n < 2L) return(NA_real_)
  parts <- lapply(parts, function(p) p[seq_len(n)])
  s2 <- vapply(parts, stats::var, 0)
  xbar <- vapply(parts, mean, 0)
  w <- mean(s2)
  b <- n * stats::var(xbar)
  if (w == 0) return(if (b == 0) 1 else Inf)
  muhat <- mean(xbar)
  var_w <- stats::var(s2) / m
  var_b <- 2 * b^2 / (m - 1)
  cov_wb <- (n / m) * (stats::cov(s2, xbar^2) - 2 * muhat * stats::cov(s2, xbar))
  V <- (n - 1) * w / n + (1 + 1 / m) * b / n
  var_V <- ((n - 1)^2 * var_w + (1 + 1 / m)^2 * var_b + 2 * (n - 1) * (1 + 1 / m) * cov_wb) / n^2
  df <- 2 * V^2 / var_V
  sqrt((df + 3) / (df + 1) * ((n - 1) / n + (1 + 1 / m) * b / (n * w)))
}

# Host names and infector codes (0 index) as the labels users read.
infector_label <- function(code, hosts) ifelse(code == 0L, "(index)", hosts[pmax(code, 1L)])

# Offsets from the origin on the input's scale: dates when the origin is a
# Date, numbers otherwise.
on_input_scale <- function(x, origin) {
  if (inherits(origin, "Date")) origin + x else as.numeric(origin) + x
}

#' Summary of an outbreak posterior
#'
#' What a fit of [infer_outbreak()] says, and whether it can be trusted: the
#' estimated parameters and the log-posterior with their mean, median, 95%
#' highest-posterior-density interval and effective sample size (and, over
#' several chains, the potential scale reduction R-hat), the acceptance rate
#' of every move, and for every host its most probable infector with that
#' infector's posterior probability and the median and 95% HPD interval of
#' its infection time, as dates when the sampling times were dates.
#'
#' Effective sample sizes are those of coda's `effectiveSize()` (a spectral
#' estimate at frequency zero from an autoregressive fit), computed by coda
#' when it is installed and by the same estimate otherwise, summed over
#' chains. R-hat is the potential scale reduction of Gelman and Rubin, the
#' point estimate of coda's `gelman.diag()` over the kept samples (burn-in
#' already dropped, so no further half is cut): values near 1 mean the chains
#' agree. The HPD interval of `n`
#' draws is the shortest interval holding `round(0.95 n) + 1` of them, as
#' coda's `HPDinterval()` takes it.
#'
#' `summary()` warns when an effective sample size is below `min_ess` or an
#' R-hat above `max_rhat`: run longer, or look at the traces with `plot(fit)`.
#'
#' @param object A fit of [infer_outbreak()].
#' @param prob Probability mass of the HPD intervals.
#' @param min_ess,max_rhat Thresholds of the convergence warning.
#' @param ... Unused.
#' @return An object of class `tarnvole_outbreak_summary`, a list with
#'   `parameters` (a data frame: `parameter`, `mean`, `median`, `lower`,
#'   `upper`, `ess`, `rhat`), `acceptance` (the fit's), `hosts` (a data frame:
#'   `host`, `infector`, `probability`, `time_median`, `time_lower`,
#'   `time_upper`, the times on the input's scale), `chains`, `samples`
#'   (kept samples over all chains), `iterations` (per chain, burn-in
#'   excluded), `burnin`, `thin`, `seconds` and `warnings`.
#' @seealso [infer_outbreak()], [plot.tarnvole_outbreak()],
#'   [as.mcmc.tarnvole_outbreak()]
#' @examples
#' sim <- simulate_outbreak(5, sites = 300, mu = 1e-3, slope = 1, R = 1,
#'                          seed = 1)
#' fit <- infer_outbreak(sim$data$sequences, sim$data$times,
#'                       generation = c(shape = 4, mean = 10),
#'                       sampling = c(shape = 3, mean = 6),
#'                       iterations = 100, burnin = 50, seed = 1)
#' summary(fit, min_ess = 10)
#' @export
summary.tarnvole_outbreak <- function(object, prob = 0.95, min_ess = 100, max_rhat = 1.05, ...) {
  fit <- object
  if (!is.numeric(prob) || length(prob) != 1L || !is.finite(prob) || prob <= 0 || prob >= 1) {
    stop(sprintf("`prob` must be a number between 0 and 1; got %s",
                 paste(format(prob), collapse = ", ")), call. = FALSE)
  }
  tr <- fit$trace
  K <- nrow(tr)
  if (K == 0L) stop("the fit holds no kept samples", call. = FALSE)
  chain <- tr$chain
  nchain <- length(unique(chain))
  cols <- trace_columns(fit)
  pars <- do.call(rbind, lapply(cols, function(p) {
    x <- tr[[p]]
    h <- hpd(x, prob)
    data.frame(parameter = p, mean = mean(x), median = stats::median(x), lower = h[1L],
               upper = h[2L], ess = effective_size(x, chain), rhat = scale_reduction(x, chain),
               stringsAsFactors = FALSE)
  }))
  hosts <- fit$hosts
  best <- apply(fit$infectors, 1L, function(r) {
    tab <- tabulate(r + 1L, length(hosts) + 1L)
    c(which.max(tab) - 1L, max(tab) / length(r))
  })
  ti <- apply(fit$infection_times, 1L, function(x) c(stats::median(x), hpd(x, prob)))
  hs <- data.frame(host = hosts, infector = infector_label(best[1L, ], hosts),
                   probability = best[2L, ], stringsAsFactors = FALSE)
  hs$time_median <- on_input_scale(ti[1L, ], fit$origin)
  hs$time_lower <- on_input_scale(ti[2L, ], fit$origin)
  hs$time_upper <- on_input_scale(ti[3L, ], fit$origin)
  warn <- character(0)
  low <- pars$parameter[pars$ess < min_ess]
  if (length(low)) {
    warn <- c(warn, sprintf("effective sample size below %s for %s: run longer", format(min_ess),
                            paste(low, collapse = ", ")))
  }
  high <- pars$parameter[!is.na(pars$rhat) & pars$rhat > max_rhat]
  if (length(high)) {
    warn <- c(warn, sprintf("the chains disagree (R-hat above %s) on %s: run longer",
                            format(max_rhat), paste(high, collapse = ", ")))
  }
  for (w in warn) warning(w, call. = FALSE)
  per_chain <- K / nchain
  structure(list(parameters = pars, acceptance = fit$acceptance, hosts = hs, chains = nchain,
                 samples = K, iterations = per_chain * fit$settings$thin,
                 burnin = fit$settings$burnin, thin = fit$settings$thin,
                 seconds = fit$seconds, prob = prob, warnings = warn),
            class = "tarnvole_outbreak_summary")
}

#' @param x A summary from `summary()` of a fit.
#' @param n Hosts to show.
#' @param digits Significant digits of the parameter table.
#' @rdname summary.tarnvole_outbreak
#' @export
print.tarnvole_outbreak_summary <- function(x, n = 20L, digits = 3, ...) {
  cat(sprintf("Outbreak posterior: %d hosts; %d chain%s of %d iterations after %d of burn-in, thinned by %d: %d kept samples; %.1f s\n",
              nrow(x$hosts), x$chains, if (x$chains > 1L) "s" else "", as.integer(x$iterations),
              as.integer(x$burnin), as.integer(x$thin), as.integer(x$samples), x$seconds))
  pc <- round(100 * x$prob)
  p <- x$parameters
  tab <- data.frame(mean = signif(p$mean, digits), median = signif(p$median, digits),
                    lower = signif(p$lower, digits), upper = signif(p$upper, digits),
                    ESS = round(p$ess), row.names = p$parameter)
  names(tab)[3:4] <- sprintf("%d%% HPD %s", pc, c("lower", "upper"))
  if (x$chains > 1L) tab$`R-hat` <- round(p$rhat, 3)
  cat("\nParameters:\n")
  print(tab)
  cat("\nAcceptance per move:\n")
  acc <- x$acceptance
  print(data.frame(proposed = acc$proposed, accepted = round(acc$rate, 3), row.names = acc$move))
  cat(sprintf("\nMost probable infector and infection time (median, %d%% HPD):\n", pc))
  h <- x$hosts
  fmt <- function(t) if (inherits(t, "Date")) format(t) else formatC(t, format = "f", digits = 1)
  show <- data.frame(host = h$host, infector = h$infector, probability = round(h$probability, 3),
                     infected = fmt(h$time_median),
                     interval = paste(fmt(h$time_lower), "to", fmt(h$time_upper)),
                     stringsAsFactors = FALSE)
  print(utils::head(show, n), row.names = FALSE)
  if (nrow(show) > n) cat(sprintf("... and %d more hosts\n", nrow(show) - n))
  if (length(x$warnings)) {
    cat("\nWarning:\n")
    cat(paste0("  ", x$warnings, "\n"), sep = "")
  }
  invisible(x)
}

# ---- coda --------------------------------------------------------------------

# The trace of one chain as a matrix, with the infection times of each host
# on request (offsets from the origin).
chain_matrix <- function(fit, k, infection_times) {
  rows <- which(fit$trace$chain == k)
  m <- as.matrix(fit$trace[rows, c("log_posterior", "log_likelihood", "log_prior",
                                    setdiff(trace_columns(fit), c("log_posterior", "log_likelihood"))),
                           drop = FALSE])
  rownames(m) <- NULL
  if (infection_times) {
    it <- t(fit$infection_times[, rows, drop = FALSE])
    colnames(it) <- paste0("infection_time.", fit$hosts)
    m <- cbind(m, it)
  }
  m
}

#' Outbreak posteriors as coda objects
#'
#' The trace of a fit as coda's `mcmc` object (one chain) or `mcmc.list`
#' (one `mcmc` per chain), for coda's diagnostics and plots: the
#' log-posterior, log-likelihood and log-prior, the estimated parameters
#' and, with `infection_times = TRUE`, the infection time of each host
#' (offsets from `fit$origin`). coda must be installed.
#'
#' @param x A fit of [infer_outbreak()].
#' @param infection_times Add one column per host's infection time.
#' @param ... Unused.
#' @return An `mcmc` or `mcmc.list` object.
#' @examples
#' if (requireNamespace("coda", quietly = TRUE)) {
#'   sim <- simulate_outbreak(5, sites = 300, mu = 1e-3, slope = 1, R = 1,
#'                            seed = 1)
#'   fit <- infer_outbreak(sim$data$sequences, sim$data$times,
#'                         generation = c(shape = 4, mean = 10),
#'                         sampling = c(shape = 3, mean = 6),
#'                         iterations = 100, burnin = 50, seed = 1)
#'   coda::effectiveSize(coda::as.mcmc(fit))
#' }
#' @rawNamespace if (getRversion() >= "3.6.0") S3method(coda::as.mcmc, tarnvole_outbreak)
#' @rawNamespace if (getRversion() >= "3.6.0") S3method(coda::as.mcmc.list, tarnvole_outbreak)
as.mcmc.tarnvole_outbreak <- function(x, infection_times = FALSE, ...) {
  need_coda()
  chains <- unique(x$trace$chain)
  if (length(chains) > 1L) {
    stop(sprintf("the fit holds %d chains: use coda::as.mcmc.list()", length(chains)), call. = FALSE)
  }
  coda::mcmc(chain_matrix(x, chains, infection_times), start = x$trace$iteration[1L],
             thin = x$settings$thin)
}

#' @rdname as.mcmc.tarnvole_outbreak
as.mcmc.list.tarnvole_outbreak <- function(x, infection_times = FALSE, ...) {
  need_coda()
  chains <- unique(x$trace$chain)
  coda::mcmc.list(lapply(chains, function(k) {
    coda::mcmc(chain_matrix(x, k, infection_times),
               start = x$trace$iteration[x$trace$chain == k][1L], thin = x$settings$thin)
  }))
}

need_coda <- function() {
  if (!requireNamespace("coda", quietly = TRUE)) {
    stop("the coda package is needed: install.packages(\"coda\")", call. = FALSE)
  }
}
