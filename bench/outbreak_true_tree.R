## How much of the gap to TransPhylo-on-the-true-tree (bench/outbreak_peers.R)
## is the information in the true dated phylogeny? The same simulated
## outbreaks, the sampler given that phylogeny in two ways:
##   - fixed: the phylogeny fixed at the truth, only the moves that keep it
##     (bench/outbreak_true_tree_fit.R), two chains from two random
##     transmission trees on it and a shorter one from the true transmission
##     tree;
##   - rate10, rate100: infer_outbreak() as bench/outbreak_job.R runs it, on
##     sequences drawn afresh along the true phylogeny at 10 and 100 times
##     the substitution rate (25 and 250 substitutions per genome per
##     generation), which pin the phylogeny down more and more.
## Beside them, from bench/results/outbreak_peers/ (not rerun): tarnvole on
## the sequences of the comparison and TransPhylo given the true phylogeny.
## Before the runs, a check that the moves of the fixed-phylogeny chain
## connect every transmission tree the phylogeny can carry (small outbreaks:
## all of them enumerated, and the chain's visits counted).
##
## Usage (from the package root, the package installed; R_LIBS as for
## bench/outbreak_peers.R):
##   CORES=9,10,11,12,13,14 Rscript bench/outbreak_true_tree.R [sizes] [replicates]
## Each run is a process pinned to one of CORES (taskset); the runs are shared
## out beforehand, longest first, each core running its share in turn.
## Writes bench/results/outbreak_true_tree.txt and the runs to
## bench/results/outbreak_true_tree/ (about 50 MB, not kept in the
## repository: a missing run is made afresh).
args <- commandArgs(TRUE)
sizes <- if (length(args) >= 1) as.integer(strsplit(args[1], ",")[[1]]) else c(20L, 50L, 150L)
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
cores <- if (nzchar(Sys.getenv("CORES"))) as.integer(strsplit(Sys.getenv("CORES"), ",")[[1]]) else 1L
suppressPackageStartupMessages({ library(tarnvole); library(coda) })
source("bench/peers.R")
source("bench/outbreak_true_tree_fit.R")
peers <- "bench/results/outbreak_peers"
dir <- "bench/results/outbreak_true_tree"
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

## ---- the moves connect the transmission trees of a fixed phylogeny --------
## With one sample per host and every host sampled, an embedding colours each
## node of the phylogeny by a host so that each host's nodes are a connected
## piece holding its own sample (the infection sits on the branch above the
## piece's top). colourings() enumerates all colourings of the internal nodes
## and keeps the valid ones; two valid colourings are neighbours when they
## differ at one node. The location move (up: a coalescence joining two
## infectees passes to one of them; down: a host's top coalescence passes to
## its infector) and the exchange (a host's top coalescence passes to the
## infectee below it) change one node's colour each. moves_graph() builds the
## embedding of every valid colouring (embed_colouring()) and proposes each
## of the two moves `tries` times from it: every proposal must be a valid
## neighbour, and every neighbour must be proposed. With the neighbour graph
## connected (one component), the fixed-phylogeny chain can reach every
## transmission tree the phylogeny carries; the infection times then move
## continuously on their branches. A chain's visits are counted as well, its
## target flattened so that it visits the unlikely colourings too.
colourings <- function(sim, om) {
  lp <- tarnvole:::likelihood_parents(sim$truth$nodes, om)
  S <- om$S; L <- om$L; H <- om$H
  inner <- (S + 1L):L
  grid <- as.matrix(expand.grid(rep(list(seq_len(H)), length(inner))))
  col <- cbind(matrix(om$samplehost, nrow(grid), S, byrow = TRUE), grid)
  # a colour class is connected when it has one node more than branches
  # inside it
  nonroot <- which(lp > 0L)
  same <- col[, nonroot, drop = FALSE] == col[, lp[nonroot], drop = FALSE]
  ok <- rep(TRUE, nrow(col))
  for (h in seq_len(H)) {
    nodes <- rowSums(col == h)
    branches <- rowSums(same & col[, nonroot, drop = FALSE] == h)
    ok <- ok & nodes - branches == 1L
  }
  valid <- grid[ok, , drop = FALSE]
  key <- apply(valid, 1L, paste, collapse = ",")
  nb <- lapply(seq_len(nrow(valid)), function(q) {
    out <- integer(0)
    for (j in seq_along(inner)) for (h in seq_len(H)) {
      if (h == valid[q, j]) next
      x <- valid[q, ]; x[j] <- h
      k <- match(paste(x, collapse = ","), key)
      if (!is.na(k)) out <- c(out, k)
    }
    out
  })
  # components by a breadth-first walk
  comp <- integer(nrow(valid))
  nc <- 0L
  for (s in seq_len(nrow(valid))) {
    if (comp[s]) next
    nc <- nc + 1L
    comp[s] <- nc
    queue <- s
    while (length(queue)) {
      q <- queue[1L]; queue <- queue[-1L]
      new <- nb[[q]][comp[nb[[q]]] == 0L]
      comp[new] <- nc
      queue <- c(queue, new)
    }
  }
  list(valid = valid, key = key, neighbours = nb, components = nc, inner = inner)
}

moves_graph <- function(sim, dat, om, cl, tries) {
  p <- sim$truth$parameters
  settings <- list(generation = c(shape = 4, mean = 10), sampling = c(shape = 3, mean = 6),
                   estimate = c("slope", "R"), priors = outbreak_priors(), likelihood = FALSE,
                   moves = fixed_tree_moves, weights = NULL)
  par <- c(mu = p[["mu"]], slope = p[["slope"]], generation_mean = 10, sampling_mean = 6, R = 1)
  S <- om$S
  stray <- 0L; missed <- 0L; proposals <- 0L
  for (q in seq_len(nrow(cl$valid))) {
    v <- embed_colouring(sim$truth$nodes, om, c(om$samplehost, cl$valid[q, ]), dat$origin, 6)
    if (!is.null(tarnvole:::embedding_problem(v, om))) stop("colouring ", cl$key[q], " gives no embedding")
    st <- tarnvole:::outbreak_state(dat, par, settings, v = v)
    got <- character(0)
    for (k in seq_len(tries)) {
      for (f in list(tarnvole:::move_location, tarnvole:::move_exchange)) {
        prop <- f(st)
        if (is.null(prop)) next
        proposals <- proposals + 1L
        if (!is.null(tarnvole:::embedding_problem(prop$v, om))) stray <- stray + 1L
        got <- c(got, paste(prop$v$nodehost[cl$inner], collapse = ","))
      }
    }
    got <- unique(got)
    want <- cl$key[cl$neighbours[[q]]]
    stray <- stray + sum(!(got %in% want))
    missed <- missed + sum(!(want %in% got))
  }
  c(proposals = proposals, stray = stray, missed = missed)
}

irreducibility <- function(H, seed, iterations, tries = 300L) {
  sim <- simulate_outbreak(H, sites = 2000, mu = 2.5 / (0.75 * 10 * 2000),
                           generation = c(shape = 4, mean = 10), sampling = c(shape = 3, mean = 6),
                           seed = seed)
  dat <- tarnvole:::outbreak_data(sim$data$sequences, sim$data$times, NULL)
  om <- tarnvole:::outbreak_constants(dat, list(generation = c(shape = 4, mean = 10),
                                               sampling = c(shape = 3, mean = 6)))
  cl <- colourings(sim, om)
  set.seed(seed)
  g <- moves_graph(sim, dat, om, cl, tries)
  # the chain's target flattened (exponential intervals with long means):
  # which colourings the moves reach does not depend on the target, as long
  # as it is positive
  flat <- sim
  flat$truth$parameters[c("generation_shape", "sampling_shape")] <- 1
  flat$truth$parameters[c("generation_mean", "sampling_mean")] <- 100
  fit <- fixed_tree_fit(flat, iterations, 1L, burnin = 100L, seed = seed)
  seen <- unique(apply(fit$states$nodehost[cl$inner, , drop = FALSE], 2L, paste, collapse = ","))
  data.frame(hosts = H, seed = seed, colourings = H^(H - 1L), valid = length(cl$key),
             neighbour_pairs = sum(lengths(cl$neighbours)) / 2, components = cl$components,
             proposals = g[["proposals"]], stray_proposals = g[["stray"]],
             neighbours_never_proposed = g[["missed"]], chain_iterations = iterations,
             chain_visited = sum(seen %in% cl$key), chain_visited_invalid = sum(!(seen %in% cl$key)),
             phylogeny_changed = fit$fixed)
}

## ---- the runs ---------------------------------------------------------------
# the fixed-phylogeny chains are cheap per iteration but change the
# transmission tree one node of the phylogeny at a time (no redraws, no
# regrafts): at 150 hosts two chains of 6,000 iterations from two random
# starts disagreed (replicate 2: 0.75 and 0.84 right), so they run longer
fixed_plan <- list(`20` = c(6000, 6), `50` = c(24000, 24), `150` = c(48000, 48))
plan <- list(fixed1 = fixed_plan, fixed2 = fixed_plan,
             fixedtruth = list(`20` = c(6000, 6), `50` = c(12000, 12), `150` = c(12000, 12)),
             rate10 = list(`20` = c(3000, 3), `50` = c(3000, 1), `150` = c(2300, 1)),
             rate100 = list(`20` = c(3000, 3), `50` = c(3000, 1), `150` = c(2300, 1)))
its <- function(kind, H) if (is.list(plan[[kind]])) plan[[kind]][[as.character(H)]] else plan[[kind]]
# rough CPU seconds per iteration, to share the runs out (measured on the
# first replicates)
cost <- function(kind, H) {
  per <- switch(kind, fixed1 = , fixed2 = , fixedtruth = 2.2e-4 * H,
                rate10 = c(`20` = 0.013, `50` = 0.047, `150` = 0.2)[[as.character(H)]],
                rate100 = c(`20` = 0.016, `50` = 0.08, `150` = 0.6)[[as.character(H)]])
  per * 1.25 * its(kind, H)[1]
}
kinds <- names(plan)
jobs <- expand.grid(kind = kinds, rep = seq_len(reps), H = sizes, stringsAsFactors = FALSE)
jobs$out <- file.path(dir, sprintf("%s_%d_%d.rds", jobs$kind, jobs$H, jobs$rep))
todo <- jobs[!file.exists(jobs$out), ]
if (nrow(todo)) {
  todo$cost <- mapply(cost, todo$kind, todo$H)
  todo <- todo[order(-todo$cost), ]
  load_ <- numeric(length(cores)); todo$worker <- 0L
  for (j in seq_len(nrow(todo))) {
    w <- which.min(load_); todo$worker[j] <- w; load_[w] <- load_[w] + todo$cost[j]
  }
  run_share <- function(w) {
    mine <- todo[todo$worker == w, ]
    for (j in seq_len(nrow(mine))) {
      it <- its(mine$kind[j], mine$H[j])
      sim <- file.path(peers, sprintf("sim_%d_%d.rds", mine$H[j], mine$rep[j]))
      system2("taskset", c("-c", cores[w], "Rscript", "bench/outbreak_true_tree_job.R",
                           mine$kind[j], sim, mine$out[j], it[1], it[2]),
              stdout = sub("rds$", "log", mine$out[j]), stderr = sub("rds$", "log", mine$out[j]))
    }
    w
  }
  invisible(parallel::mclapply(seq_along(cores), run_share, mc.cores = length(cores)))
}

## the check of the moves, on the first core once the runs are done (kept
## in the runs' directory: delete the file to run it again)
irr_file <- file.path(dir, "irreducibility.rds")
if (file.exists(irr_file)) irr <- readRDS(irr_file) else {
  irr <- do.call(rbind, lapply(list(c(5, 1), c(6, 2), c(7, 3)), function(x)
    irreducibility(x[1], x[2], 20000L)))
  saveRDS(irr, irr_file)
}
## and a short fixed-phylogeny chain with the sampler's checks after every
## move (a valid embedding; a move that leaves the likelihood as it was
## must leave the log-likelihood as it was; the stored log-likelihood equals
## a fresh one bit for bit)
checked <- fixed_tree_fit(readRDS(file.path(peers, sprintf("sim_%d_1.rds", sizes[1]))), 200L, 1L,
                          burnin = 50L, seed = 3L, check = TRUE)

## ---- the summary ------------------------------------------------------------
labels <- c(tarnvole = "tarnvole, sequences of the comparison",
            fixed1 = "tarnvole, phylogeny fixed at the truth",
            fixed2 = "  the same, second chain",
            fixed_best = "  the one of the two of higher log-post.",
            fixedtruth = "  the same, from the true transm. tree",
            rate10 = "tarnvole, sequences at 10x the rate",
            rate100 = "tarnvole, sequences at 100x the rate",
            transphylo = "TransPhylo, the true phylogeny")
methods <- names(labels)
rows <- list()
agree <- list()
for (H in sizes) for (r in seq_len(reps)) {
  sim <- readRDS(file.path(peers, sprintf("sim_%d_%d.rds", H, r)))
  runs <- list()
  for (m in methods) {
    f <- if (m %in% c("tarnvole", "transphylo")) file.path(peers, sprintf("%s_%d_%d.rds", m, H, r)) else
      file.path(dir, sprintf("%s_%d_%d.rds", m, H, r))
    if (m == "fixed_best") {
      # of the two chains from random starts, the one whose log-posterior
      # is higher on average: they stuck in different modes at times
      if (is.null(runs$fixed1) || is.null(runs$fixed2)) next
      run <- if (mean(runs$fixed1$log_posterior) >= mean(runs$fixed2$log_posterior)) runs$fixed1 else runs$fixed2
    } else {
      if (!file.exists(f)) next
      run <- readRDS(f)
    }
    runs[[m]] <- run
    k <- metrics(run$infectors, run$infection_times, sim$truth, run$seconds)
    ll <- run$trace$log_likelihood
    rows[[length(rows) + 1L]] <- data.frame(
      hosts = H, rep = r, method = m, accuracy = k$accuracy, p_true = k$mean_true_prob,
      unsampled = k$unsampled_share, ess_times = k$ess_median,
      ess_logpost = if (length(run$log_posterior) > 10) unname(effectiveSize(run$log_posterior)) else NA,
      loglik_vs_truth = if (!is.null(run$true_loglik) && is.finite(run$true_loglik)) stats::median(ll) - run$true_loglik else NA,
      cpu = run$cpu_seconds, fixed_changed = if (is.null(run$fixed_changed)) NA else run$fixed_changed,
      kept = ncol(run$infectors))
  }
  # the two fixed-phylogeny chains: the largest difference between their
  # posterior shares of any (host, candidate) pair
  if (!is.null(runs$fixed1) && !is.null(runs$fixed2)) {
    share <- function(run) t(apply(run$infectors[sim$truth$hosts, ], 1, function(x)
      tabulate(x + 1L, nbins = H + 1L) / length(x)))
    d <- apply(abs(share(runs$fixed1) - share(runs$fixed2)), 1, max)
    agree[[length(agree) + 1L]] <- data.frame(hosts = H, rep = r,
      max_share_difference = max(d), hosts_over_half = sum(d > 0.5),
      mean_logpost_1 = mean(runs$fixed1$log_posterior), mean_logpost_2 = mean(runs$fixed2$log_posterior),
      mean_logpost_truth_start = if (is.null(runs$fixedtruth)) NA else mean(runs$fixedtruth$log_posterior))
  }
}
tab <- do.call(rbind, rows)
agree <- do.call(rbind, agree)
build <- system("git rev-parse --short HEAD", intern = TRUE)
dirty <- length(system("git status --porcelain -- R src", intern = TRUE)) > 0
sink("bench/results/outbreak_true_tree.txt")
options(width = 200)
# when the runs ran: from the earliest start (its file's time less its
# elapsed seconds) to the last end
outs <- jobs$out[file.exists(jobs$out)]
ends <- file.mtime(outs)
spans <- vapply(outs, function(f) readRDS(f)$seconds, 0)
span <- format(c(min(ends - spans), max(ends)), "%Y-%m-%d %H:%M", tz = "UTC")
cat(sprintf("# build %s%s (tarnvole %s), runs %s to %s UTC, summary %s; cores %s, one process per core (taskset), the machine shared with other work\n",
            build, if (dirty) " with changes in R/ or src/" else "", utils::packageVersion("tarnvole"),
            span[1], span[2], format(Sys.time(), "%H:%M UTC", tz = "UTC"), paste(cores, collapse = ",")))
cat("The outbreaks of bench/outbreak_peers.R (same seeds, results/outbreak_peers/sim_*.rds), their tarnvole\n")
cat("and TransPhylo runs read from results/outbreak_peers/ (not rerun).\n\n")
cat("accuracy: share of hosts whose most probable infector is the true one; p_true: mean posterior\n")
cat("probability of the true infector; unsampled: TransPhylo's posterior mass on infectors outside\n")
cat("the sampled hosts; ess_times: median over hosts of the infection times' ESS; loglik_vs_truth:\n")
cat("the chain's median log-likelihood minus that of the true phylogeny at the true rate (rescaled\n")
cat("sequences); fixed_changed: kept states whose dated phylogeny differs from the truth (fixed runs).\n\n")
print(tab, row.names = FALSE, digits = 3)
cat("\nMedians (range) over replicates\n")
agg <- function(x) sprintf("%.3f (%.3f to %.3f)", stats::median(x), min(x), max(x))
for (H in sizes) for (m in methods) {
  s <- tab[tab$hosts == H & tab$method == m, ]
  if (!nrow(s)) next
  cat(sprintf("%4d hosts  %-40s accuracy %s  p(true) %s\n", H, labels[[m]], agg(s$accuracy), agg(s$p_true)))
}
cat("\nReplicate by replicate, against TransPhylo on the true phylogeny (method minus TransPhylo): median (range)\n")
for (H in sizes) for (m in setdiff(methods, c("transphylo", "fixed2", "fixedtruth"))) {
  a <- tab[tab$hosts == H & tab$method == m, ]
  b <- tab[tab$hosts == H & tab$method == "transphylo", ]
  b <- b[match(a$rep, b$rep), ]
  if (!nrow(a) || anyNA(b$rep)) next
  cat(sprintf("%4d hosts  %-40s accuracy %s  p(true) %s\n", H, labels[[m]],
              agg(a$accuracy - b$accuracy), agg(a$p_true - b$p_true)))
}
cat("\nThe two fixed-phylogeny chains (random starts, seeds 1 and 2): largest difference of a posterior share\n")
cat("(host, candidate), hosts whose shares differ by more than 0.5, and the mean log-posterior of each chain\n")
cat("and of the chain from the true transmission tree (the likelihood of the fixed phylogeny included)\n")
print(agree, row.names = FALSE, digits = 6)
short <- file.path(dir, "fixed_6000")
if (dir.exists(short)) {
  cat("\nThe first fixed-phylogeny chains at 50 and 150 hosts, 6,000 iterations (thin 6), in results/outbreak_true_tree/fixed_6000/\n")
  srows <- list()
  for (H in intersect(c(50L, 150L), sizes)) for (r in seq_len(reps)) {
    f1 <- file.path(short, sprintf("fixed1_%d_%d.rds", H, r)); f2 <- file.path(short, sprintf("fixed2_%d_%d.rds", H, r))
    if (!file.exists(f1) || !file.exists(f2)) next
    sim <- readRDS(file.path(peers, sprintf("sim_%d_%d.rds", H, r)))
    a <- readRDS(f1); b <- readRDS(f2)
    ka <- metrics(a$infectors, a$infection_times, sim$truth, a$seconds)
    kb <- metrics(b$infectors, b$infection_times, sim$truth, b$seconds)
    share <- function(run) t(apply(run$infectors[sim$truth$hosts, ], 1, function(x)
      tabulate(x + 1L, nbins = H + 1L) / length(x)))
    srows[[length(srows) + 1L]] <- data.frame(hosts = H, rep = r, accuracy_1 = ka$accuracy,
      accuracy_2 = kb$accuracy, p_true_1 = ka$mean_true_prob, p_true_2 = kb$mean_true_prob,
      max_share_difference = max(abs(share(a) - share(b))),
      mean_logpost_1 = mean(a$log_posterior), mean_logpost_2 = mean(b$log_posterior),
      fixed_changed = a$fixed_changed + b$fixed_changed)
  }
  print(do.call(rbind, srows), row.names = FALSE, digits = 4)
}
cat("\nThe fixed-phylogeny moves connect the transmission trees a phylogeny carries (small outbreaks)\n")
print(irr, row.names = FALSE)
cat(sprintf("\nA fixed-phylogeny chain of 250 iterations (%s moves) on the %d-host replicate 1 with the sampler's\nchecks after every move: passed; kept states whose phylogeny differs from the truth: %d of %d\n",
            format(sum(checked$acceptance$proposed), big.mark = ","), sizes[1], checked$fixed,
            ncol(checked$infectors)))
sink()
cat(readLines("bench/results/outbreak_true_tree.txt"), sep = "\n")
