## A stand-in outbreak simulator for testing the peer harness (bench/peers.R)
## before the package's own simulate_outbreak() exists. It returns the same
## list layout; it is only meant to be plausible, not an exact draw from the
## package's model:
##   - transmission: from an index case infected at 0, each host infects others
##     at Gamma generation intervals, Poisson(R) of them; the H earliest
##     infections are kept (the outbreak is cut at H hosts, so late infectees
##     of the kept hosts are dropped);
##   - one sample per host, a Gamma sampling interval after infection;
##   - within each host a coalescent whose effective size grows as slope * tau
##     (tau = time since infection): in u = log(tau) / slope every pair
##     coalesces at rate 1, lineages entering at their own u; the minitree's
##     root hangs from the host's infection node (complete bottleneck);
##   - Jukes-Cantor sequences with events at rate mu per site per day (so
##     substitutions at 3 mu / 4), drawn with phangorn::simSeq.
##
## stub_outbreak(hosts = 20, sites = 10000, mu = NULL, slope = 1,
##               generation = c(shape = 4, mean = 10),
##               sampling = c(shape = 3, mean = 6), R = 1.5,
##               subs_per_generation = 2.5, seed = NULL)
## mu defaults to the rate that gives subs_per_generation substitutions per
## genome over one mean generation interval.

stub_outbreak <- function(hosts = 20, sites = 10000, mu = NULL, slope = 1,
                          generation = c(shape = 4, mean = 10),
                          sampling = c(shape = 3, mean = 6), R = 1.5,
                          subs_per_generation = 2.5, seed = NULL) {
  stopifnot(hosts >= 2, sites >= 1, slope > 0, R > 1)
  if (!is.null(seed)) set.seed(seed)
  if (is.null(mu))
    mu <- subs_per_generation / (0.75 * generation[["mean"]] * sites)
  ga <- generation[["shape"]]; gs <- generation[["mean"]] / ga
  sa <- sampling[["shape"]];   ss <- sampling[["mean"]] / sa

  ## Transmission tree: grow until the H earliest infections are settled
  ## (every pending infection later than the H-th earliest can be dropped).
  repeat {
    t_inf <- 0; infector <- 0L
    pending_t <- numeric(0); pending_by <- integer(0)
    next_host <- 1L
    offspring <- function(i) {
      k <- rpois(1, R)
      if (k > 0) {
        pending_t <<- c(pending_t, t_inf[i] + rgamma(k, ga, scale = gs))
        pending_by <<- c(pending_by, rep(i, k))
      }
    }
    offspring(1L)
    while (length(t_inf) < hosts && length(pending_t) > 0) {
      k <- which.min(pending_t)
      t_inf <- c(t_inf, pending_t[k]); infector <- c(infector, pending_by[k])
      pending_t <- pending_t[-k]; pending_by <- pending_by[-k]
      offspring(length(t_inf))
    }
    if (length(t_inf) == hosts) break
  }
  H <- hosts
  host_names <- sprintf("H%03d", seq_len(H))
  s_time <- t_inf + rgamma(H, sa, scale = ss)

  ## Phylogeny: tips 1..H (sample of host i is tip i); internal nodes are
  ## numbered afterwards. Each node: parent, time, host.
  n_all <- H + (H - 1) + H
  parent <- integer(n_all); ntime <- numeric(n_all); nhost <- integer(n_all)
  ntime[1:H] <- s_time; nhost[1:H] <- seq_len(H)
  inf_node <- H + (H - 1) + seq_len(H)      # infection node of host i
  ntime[inf_node] <- t_inf; nhost[inf_node] <- seq_len(H)
  next_coal <- H + 1L
  for (i in seq_len(H)) {
    kids <- which(infector == i)
    lin_node <- c(i, inf_node[kids])          # lineages: the sample, infectees
    lin_tau <- ntime[lin_node] - t_inf[i]
    u <- log(lin_tau) / slope
    o <- order(u, decreasing = TRUE)
    lin_node <- lin_node[o]; u <- u[o]
    active <- lin_node[1]; cur <- u[1]; nxt <- 2L
    while (nxt <= length(u) || length(active) > 1) {
      k <- length(active)
      t_coal <- if (k >= 2) cur - rexp(1, k * (k - 1) / 2) else -Inf
      if (nxt <= length(u) && u[nxt] > t_coal) {
        active <- c(active, lin_node[nxt]); cur <- u[nxt]; nxt <- nxt + 1L
      } else {
        pair <- sample(k, 2)
        node <- next_coal; next_coal <- next_coal + 1L
        parent[active[pair]] <- node
        ntime[node] <- t_inf[i] + exp(slope * t_coal); nhost[node] <- i
        active <- c(active[-pair], node); cur <- t_coal
      }
    }
    parent[active] <- inf_node[i]             # root of the minitree
    if (infector[i] == 0L) parent[inf_node[i]] <- 0L
  }
  ## The infection node of j hangs below the coalescence that its lineage
  ## entered in host infector[j]: already set when that host was processed.
  stopifnot(next_coal == H + H, all(parent[-inf_node[infector == 0L]] > 0),
            all(ntime[parent[parent > 0]] < ntime[parent > 0]))

  ## ape numbering: tips 1..H, root H+1, other internal nodes after it.
  root <- inf_node[infector == 0L]
  internal <- c(root, setdiff((H + 1):n_all, root))
  newid <- integer(n_all); newid[1:H] <- 1:H
  newid[internal] <- H + seq_along(internal)
  child <- setdiff(seq_len(n_all), root)
  edge <- cbind(newid[parent[child]], newid[child])
  tr <- list(edge = edge, edge.length = ntime[child] - ntime[parent[child]],
             tip.label = host_names, Nnode = length(internal))
  class(tr) <- "phylo"
  tr <- ape::reorder.phylo(tr, "cladewise")
  tr$node.host <- host_names[nhost[internal]]
  tr$root.time <- ntime[root]

  ## Sequences: Jukes-Cantor along the tree in expected substitutions.
  sub_tree <- ape::collapse.singles(tr)
  sub_tree$edge.length <- sub_tree$edge.length * 0.75 * mu
  seqs <- phangorn::simSeq(sub_tree, l = sites, type = "DNA")
  dna <- ape::as.DNAbin(seqs)
  dna <- as.matrix(dna)[host_names, , drop = FALSE]

  list(
    data = list(sequences = dna,
                times = setNames(s_time, host_names),
                hosts = setNames(host_names, host_names)),
    truth = list(hosts = host_names,
                 infectors = setNames(as.integer(infector), host_names),
                 infection_times = setNames(t_inf, host_names),
                 phylogeny = tr,
                 parameters = c(mu = mu, slope = slope,
                                generation_mean = generation[["mean"]],
                                sampling_mean = sampling[["mean"]], R = R,
                                generation_shape = ga,
                                sampling_shape = sa)))
}
