# Moves of the outbreak sampler. Each move takes the sampler state `st` (an
# environment holding the current node vectors `v`, the parameters `par`,
# the outbreak's constants `om` and the step sizes `step`) and returns a
# proposal: list(v = the proposed node vectors, hosts = the hosts whose
# minitree changed, hastings = log q(reverse) - log q(forward), and
# optionally: parts = the proposed minitree pieces of `hosts`; ph = the host
# of each node's parent in `v` and inf = the infectors (which a move that
# changed a few of them knows without a pass over all nodes); moved = the
# hosts whose infection time or infector may have changed (all of those, and
# perhaps some that did not); lik = FALSE when only infection nodes moved
# along their branches, which leaves the likelihood as it was; times_only =
# TRUE when only node times changed, so that the parent and host vectors
# are the very ones of `st$v`), or NULL when it has nothing to propose
# (counted as a rejection). The sampler adds the change of the prior and of
# the likelihood. A move never changes `st`.

# ---- shared pieces ------------------------------------------------------------

# Host h's minitree drawn from its prior given the times of its lineage ends
# (its samples and its infectees' infection nodes) and its infection time
# `th`: coalescence times from the sequential earlier-time draw in the time
# u = log(tau) / r, where every pair coalesces at rate 1, then the topology
# backwards in time, each coalescence joining two lineages chosen uniformly.
# The host keeps its coalescence nodes. NULL when the draw would give a
# branch of zero length (tau rounding onto the infection time).
redraw_minitree <- function(v, h, th, om, r, inf = infectors_of(v, om)) {
  a <- om$L + h
  ends <- c(om$hostsamples[[h]], om$infection_nodes[inf == h])
  k <- length(ends)
  if (k == 1L) {
    v$nodetimes[a] <- th
    v$nodeparents[ends] <- a
    return(v)
  }
  pool <- om$coal_nodes[v$nodehost[om$coal_nodes] == h]
  tm <- v$nodetimes
  tm[a] <- th
  te <- tm[ends]
  o <- latest_first(te)
  ends <- ends[o]
  te <- te[o]
  tc <- th + exp(r * .Call(`_tarnvole_sctwh3`, log(te - th) / r))  # ascending; sctwh3(), called direct
  if (!all(tc > th) || !all(is.finite(tc))) return(NULL)
  tc <- rev(tc)
  # backwards in time through the lineage ends and the coalescences, the
  # two lists (each latest first) merged; on a tie the lineage end comes
  # first, as a stable sort of c(te, tc) would put it
  active <- integer(0)
  j <- 0L
  ie <- 0L
  par <- v$nodeparents
  for (step in seq_len(2L * k - 1L)) {
    if (ie < k && (j == k - 1L || te[ie + 1L] >= tc[j + 1L])) {
      ie <- ie + 1L
      active <- c(active, ends[ie])
      next
    }
    if (length(active) < 2L) return(NULL)
    pick <- sample.int(length(active), 2L)
    j <- j + 1L
    nd <- pool[j]
    t <- tc[j]
    if (!all(tm[active[pick]] > t)) return(NULL)
    par[active[pick]] <- nd
    tm[nd] <- t
    active <- c(active[-pick], nd)
  }
  par[active] <- a
  v$nodeparents <- par
  v$nodetimes <- tm
  v
}

# order(x, decreasing = TRUE), ties kept in place; the usual two lineage
# ends are compared directly, since order() costs more than the rest of
# such a draw.
latest_first <- function(x) {
  if (length(x) != 2L) return(order(x, decreasing = TRUE))
  if (x[2L] > x[1L]) 2:1 else 1:2
}

# Takes branch x out of the tree: its parent coalescence p leaves, and p's
# other child s hangs from p's parent. Returns the pruned vectors, p and s.
prune <- function(v, x) {
  par <- v$nodeparents
  p <- par[x]
  kids <- seq_along(par)[par == p]
  s <- kids[kids != x]
  par[s] <- par[p]
  v$nodeparents <- par
  list(v = v, p = p, s = s)
}

# A new lineage that starts at `from` in host h joins one of the branches
# `rest` of the pruned tree. Under the coalescent it joins each branch
# present at rate 1 in the time u = log(tau) / r (tau the time since h's
# infection). Each branch's span in u below `from`: from `ulo` (its start,
# -Inf for the top of the minitree, which starts at the infection) up to
# `uhi` (its end, or `from`).
attach_segments <- function(v, h, from, rest, om, r) {
  th <- v$nodetimes[om$L + h]
  st <- v$nodetimes[v$nodeparents[rest]]
  en <- v$nodetimes[rest]
  list(th = th, st = st, en = en, rest = rest,
       uhi = log(pmin.int(en, from) - th) / r, ulo = log(st - th) / r)
}

# Draws where the lineage joins, from its conditional prior: each branch
# fires after an exponential span of u going down from its top, and the
# lineage joins the first branch to fire, so that it joins the branches
# present at rate 1 each. Returns the time, the branch it joins and the log
# density of that draw; NULL when the time rounds out of the branch.
attach_draw <- function(g, from, rest, r) {
  fire <- g$uhi - stats::rexp(length(g$uhi))
  fire[!(fire > g$ulo)] <- -Inf
  b <- which.max(fire)
  if (!length(b) || fire[b] == -Inf) return(NULL)
  t <- g$th + exp(r * fire[b])
  if (!(t > g$st[b] && t < g$en[b] && t < from)) return(NULL)
  list(time = t, edge = g$rest[b], logq = attach_logq(g, r, t))
}

# The log density of attach_draw() having drawn time t on a given branch:
# the rate 1 (in u, dt = r tau du) times the chance that no branch fired
# above t, exp(-(the summed spans of the branches between t and `from`)).
attach_logq <- function(g, r, t) {
  tau <- t - g$th
  ut <- log(tau) / r
  span <- g$uhi - pmax.int(g$ulo, ut)
  -sum(span[span > 0]) - log(r * tau)
}

# Hangs branch x, with coalescence p, onto branch y of host h at time t.
regraft <- function(v, x, p, y, h, t) {
  par <- v$nodeparents
  par[p] <- par[y]
  par[y] <- p
  par[x] <- p
  v$nodeparents <- par
  v$nodetimes[p] <- t
  v$nodehost[p] <- h
  v
}

# Branches of host h inside the subtree below x (x included).
subtree_edges <- function(v, x, edges) {
  sub <- x
  repeat {
    add <- edges[match(v$nodeparents[edges], sub, 0L) > 0L & match(edges, sub, 0L) == 0L]
    if (!length(add)) return(sub)
    sub <- c(sub, add)
  }
}

# ---- the moves ----------------------------------------------------------------

# A host's infection time, uniformly between its infector's coalescence
# above it and the top of its own minitree. The phylogeny stays as it is.
move_infection_time <- function(st) {
  om <- st$om
  v <- st$v
  nonindex <- om$host_ids[st$inf > 0L]
  h <- nonindex[sample.int(length(nonindex), 1L)]
  a <- om$L + h
  par <- v$nodeparents
  # (an infection node has one child)
  hi <- v$nodetimes[match(a, par)]
  lo <- v$nodetimes[par[a]]
  t <- lo + stats::runif(1) * (hi - lo)
  if (!(t > lo && t < hi)) return(NULL)
  v$nodetimes[a] <- t
  list(v = v, hosts = c(h, v$nodehost[par[a]]), hastings = 0, lik = FALSE, times_only = TRUE,
       moved = h)
}

# The index case's infection time, by a random walk below the top of its
# minitree (its prior is flat beyond the sampling interval).
move_index_time <- function(st) {
  om <- st$om
  v <- st$v
  a <- om$infection_nodes[v$nodeparents[om$infection_nodes] == 0L]
  t <- v$nodetimes[a] + st$step[["index_time"]] * stats::rnorm(1)
  if (!(t < v$nodetimes[om$nodes[v$nodeparents == a]])) return(NULL)
  v$nodetimes[a] <- t
  list(v = v, hosts = a - om$L, hastings = 0, lik = FALSE, times_only = TRUE, moved = a - om$L)
}

# A host's infection time by a random walk, with its minitree drawn afresh
# from its prior given the new time. The new minitree's prior density is
# its proposal density, so the two cancel.
move_minitree <- function(st) {
  om <- st$om
  v <- st$v
  h <- sample.int(om$H, 1L)
  a <- om$L + h
  inf <- st$inf
  th <- v$nodetimes[a] + st$step[["minitree"]] * stats::rnorm(1)
  ends <- c(om$hostsamples[[h]], om$infection_nodes[inf == h])
  pa <- v$nodeparents[a]
  if (!(th < min(v$nodetimes[ends])) || (pa > 0L && !(th > v$nodetimes[pa]))) return(NULL)
  new <- redraw_minitree(v, h, th, om, st$par[["slope"]], inf)
  if (is.null(new)) return(NULL)
  # the minitree's lineage ends and coalescences hang from nodes of h, as
  # before: the hosts of the parents stay
  ph <- st$ph
  parts <- mini_parts(new, h, om, ph)
  r <- st$par[["slope"]]
  hastings <- mini_logdens(st$parts[, h], r) - mini_logdens(parts, r)
  hosts <- h
  if (pa > 0L) hosts <- c(h, inf[h])
  list(v = new, hosts = hosts, hastings = hastings,
       parts = if (pa > 0L) cbind(parts, mini_parts(new, inf[h], om, ph)) else cbind(parts), ph = ph,
       inf = inf, moved = h)
}

# A coalescence time, uniformly between its likelihood parent's and its
# earliest likelihood child's, carrying along the infection nodes on the
# branches it joins: each keeps its place relative to the branch's ends,
# so that an infection no longer blocks the coalescence next to it. Keeping
# the relative places scales those infection times, whose Jacobians enter
# the ratio. The index case's infection, the root, stays.
move_coalescence_time <- function(st) {
  om <- st$om
  if (om$S < 2L) return(NULL)
  v <- st$v
  par <- v$nodeparents
  tm <- v$nodetimes
  L <- om$L
  c <- om$S + sample.int(om$S - 1L, 1L)
  tc <- tm[c]
  up <- par[c]
  if (up > L && par[up] > 0L) {
    w <- par[up]
  } else {
    w <- up
    up <- 0L
  }
  kids <- om$nodes[par == c]
  pass <- kids[kids > L]
  below <- kids
  if (length(pass)) below[kids > L] <- match(pass, par)
  lo <- tm[w]
  hi <- min(tm[below])
  t <- lo + stats::runif(1) * (hi - lo)
  if (!(t > lo && t < hi)) return(NULL)
  tm[c] <- t
  logj <- 0
  hosts <- v$nodehost[c]
  moved <- pass - L
  if (length(pass)) {
    z <- below[kids > L]
    tm[pass] <- t + (tm[pass] - tc) * (tm[z] - t) / (tm[z] - tc)
    if (!all(tm[pass] > t & tm[pass] < tm[z])) return(NULL)
    logj <- sum(log(tm[z] - t) - log(tm[z] - tc))
    hosts <- c(hosts, pass - L)
  }
  if (up > 0L) {
    tm[up] <- tm[w] + (tm[up] - tm[w]) * (t - tm[w]) / (tc - tm[w])
    if (!(tm[up] > tm[w] && tm[up] < t)) return(NULL)
    logj <- logj + log(t - tm[w]) - log(tc - tm[w])
    hosts <- c(hosts, v$nodehost[w])
    moved <- c(moved, up - L)
  }
  v$nodetimes <- tm
  list(v = v, hosts = unique(hosts), hastings = logj, times_only = TRUE, moved = moved)
}

# A branch inside a host pruned and hung again elsewhere in the same host's
# minitree, where its conditional prior puts it.
move_subtree <- function(st) {
  om <- st$om
  v <- st$v
  par <- v$nodeparents
  # branches whose parent is a coalescence: all but the tops of the minitrees
  cand <- om$lik_nodes[om$coal[par[om$lik_nodes]]]
  if (!length(cand)) return(NULL)
  x <- cand[sample.int(length(cand), 1L)]
  h <- v$nodehost[par[x]]
  pr <- prune(v, x)
  # the pruning re-hangs p's other child from p's parent, a node of the same
  # host: the hosts of the parents are those of the current tree, and stay
  # so after the regraft within h
  edges <- om$nodes[st$ph == h]
  out <- c(subtree_edges(pr$v, x, edges), pr$p)
  rest <- edges[match(edges, out, 0L) == 0L]
  r <- st$par[["slope"]]
  from <- v$nodetimes[x]
  g <- attach_segments(pr$v, h, from, rest, om, r)
  got <- attach_draw(g, from, rest, r)
  if (is.null(got)) return(NULL)
  back <- attach_logq(g, r, v$nodetimes[pr$p])
  list(v = regraft(pr$v, x, pr$p, got$edge, h, got$time), hosts = h,
       hastings = back - got$logq, ph = st$ph, inf = st$inf, moved = integer(0))
}

# A host's infection moved to another infector: its infection node pruned
# from the infector's minitree and hung in the minitree of another host
# infected earlier, where the conditional prior of that minitree puts it.
# The new infector is chosen with weight g(t_i - t_j) exp(-d_ij), d_ij the
# fewest differences between a sample of each: the genetically close
# candidates, where the likelihood is likely to accept the lineage.
move_infector <- function(st) {
  om <- st$om
  v <- st$v
  if (om$H < 2L) return(NULL)
  a0 <- om$infection_nodes
  nonindex <- om$host_ids[st$inf > 0L]
  i <- nonindex[sample.int(length(nonindex), 1L)]
  a <- om$L + i
  ti <- v$nodetimes[a]
  old <- st$inf[i]
  tj <- v$nodetimes[a0]
  cand <- om$host_ids[tj < ti]
  gs <- om$generation_shape
  lw <- stats::dgamma(ti - tj[cand], gs, gs / st$par[["generation_mean"]], log = TRUE) -
    om$hostdist[i, cand]
  w <- exp(lw - max(lw))
  # another infector when there is one (the same host keeps the choice only
  # when it is the sole candidate); the reverse move excludes the new one
  other <- if (length(cand) > 1L) cand != old else rep(TRUE, length(cand))
  if (!(sum(w[other]) > 0)) return(NULL)
  j <- cand[other][sample.int(sum(other), 1L, prob = w[other])]
  pr <- prune(v, a)
  r <- st$par[["slope"]]
  # the hosts of the parents in the pruned tree are those of the current
  # one (p's other child hangs from p's parent, in the same host)
  ph <- st$ph
  rest_new <- om$nodes[ph == j]
  rest_new <- rest_new[rest_new != a & rest_new != pr$p]
  g <- attach_segments(pr$v, j, ti, rest_new, om, r)
  got <- attach_draw(g, ti, rest_new, r)
  if (is.null(got)) return(NULL)
  if (j != old) {
    rest_old <- om$nodes[ph == old]
    rest_old <- rest_old[rest_old != a & rest_old != pr$p]
    g <- attach_segments(pr$v, old, ti, rest_old, om, r)
  }
  back <- attach_logq(g, r, v$nodetimes[pr$p])
  choice <- lw[cand == old] - lw[cand == j]
  if (length(cand) > 1L) choice <- choice + log(sum(w) - w[cand == old]) - log(sum(w) - w[cand == j])
  # after the regraft the infection node and p hang from nodes of j
  ph[c(a, pr$p)] <- j
  inf <- st$inf
  inf[i] <- j
  list(v = regraft(pr$v, a, pr$p, got$edge, j, got$time), hosts = if (j == old) old else c(old, j),
       hastings = back - got$logq + choice, ph = ph, inf = inf, moved = i)
}

# Where on the phylogeny a transmission sits: a host's infection node moved
# up past its infector's coalescence (which joins it to another infectee of
# that infector, who becomes the host's infectee), or down past its own first
# coalescence onto one of the two branches below it (the other branch
# leading to an infectee, who passes to the infector). The phylogeny stays;
# the new time is uniform on the new branch.
location_options <- function(v, i, om) {
  par <- v$nodeparents
  a <- om$L + i
  y <- par[a]
  x <- match(a, par)  # (an infection node has one child)
  opts <- list()
  if (y > 0L) {
    z <- om$nodes[par == y]
    z <- z[z != a]
    w <- par[y]
    if (z > om$L && w > 0L && w <= om$L) opts[[length(opts) + 1L]] <- list(dir = "up", y = y, x = x, w = w, z = z)
  }
  if (y > 0L && x > om$S && x <= om$L) {
    kids <- om$nodes[par == x]
    for (k in seq_along(kids)) {
      if (kids[3L - k] > om$L) opts[[length(opts) + 1L]] <- list(dir = "down", y = y, x = x, c = kids[k], z = kids[3L - k])
    }
  }
  opts
}

move_location <- function(st) {
  om <- st$om
  v <- st$v
  nonindex <- om$host_ids[st$inf > 0L]
  if (!length(nonindex)) return(NULL)
  i <- nonindex[sample.int(length(nonindex), 1L)]
  opts <- location_options(v, i, om)
  if (!length(opts)) return(NULL)
  o <- opts[[sample.int(length(opts), 1L)]]
  a <- om$L + i
  tm <- v$nodetimes
  par <- v$nodeparents
  h0 <- v$nodehost[o$y]
  len_old <- tm[o$x] - tm[o$y]
  # the infection node z next to the moved one changes infector, and with
  # it the node between them changes host: the hosts of the parents change
  # at those two
  ph <- st$ph
  inf <- st$inf
  if (o$dir == "up") {
    lo <- tm[o$w]; hi <- tm[o$y]
    par[o$x] <- o$y; par[o$y] <- a; par[a] <- o$w
    v$nodehost[o$y] <- i
    ph[c(o$y, o$z)] <- i
    inf[o$z - om$L] <- i
  } else {
    lo <- tm[o$x]; hi <- tm[o$c]
    par[o$x] <- o$y; par[a] <- o$x; par[o$c] <- a
    v$nodehost[o$x] <- h0
    ph[c(o$x, o$z)] <- h0
    inf[o$z - om$L] <- h0
  }
  t <- lo + stats::runif(1) * (hi - lo)
  if (!(t > lo && t < hi)) return(NULL)
  v$nodeparents <- par
  v$nodetimes[a] <- t
  back <- length(location_options(v, i, om))
  list(v = v, hosts = c(i, h0),
       hastings = log(length(opts)) - log(back) + log(hi - lo) - log(len_old), lik = FALSE,
       ph = ph, inf = inf, moved = c(i, o$z - om$L))
}

# An infectee whose lineage leaves its infector at the top coalescence of
# the infector's minitree takes the infector's place in the transmission
# tree, with the phylogeny kept as it is: the infectee's infection node takes
# the infector's parent and time, that top coalescence passes to the
# infectee, and the infector's infection node goes onto the other branch
# below it, at a time uniform on that branch. The infector keeps the rest of
# its minitree and becomes the infectee's infectee; when it was the index
# case, the infectee becomes the index case. The infectee is chosen among
# those that can make the move; the same move on the former infector takes
# the state back, so the ratio is that of the two branches' lengths and of
# the numbers of choices. It moves the index case along the phylogeny
# without redrawing the minitrees, which the data rarely accept.
move_exchange <- function(st) {
  om <- st$om
  v <- st$v
  L <- om$L
  par <- v$nodeparents
  able <- exchange_candidates(par, om)
  if (!length(able)) return(NULL)
  b <- able[sample.int(length(able), 1L)]
  ab <- L + b
  c <- par[ab]
  ah <- par[c]
  kids <- om$nodes[par == c]
  x <- kids[kids != ab]
  y <- match(ab, par)  # (an infection node has one child)
  tm <- v$nodetimes
  lo <- tm[c]
  hi <- tm[x]
  t <- lo + stats::runif(1) * (hi - lo)
  if (!(t > lo && t < hi)) return(NULL)
  par[ab] <- par[ah]
  par[c] <- ab
  par[y] <- c
  par[ah] <- c
  par[x] <- ah
  tm[ab] <- tm[ah]
  tm[ah] <- t
  v$nodeparents <- par
  v$nodetimes <- tm
  v$nodehost[c] <- b
  # the infector's infector sees only its lineage's infection node change,
  # at the same time: its minitree's pieces stay
  back <- length(exchange_candidates(par, om))
  # b's infection node hangs where the infector's did, c (now b's) holds
  # the infector's infection node; the two hosts trade infectors
  ph <- st$ph
  ph[ab] <- ph[ah]
  ph[c(c, ah)] <- b
  inf <- st$inf
  inf[b] <- inf[ah - L]
  inf[ah - L] <- b
  list(v = v, hosts = c(ah - L, b), lik = FALSE,
       hastings = log(hi - lo) - log(tm[y] - lo) + log(length(able)) - log(back),
       ph = ph, inf = inf, moved = c(ah - L, b))
}

# The hosts whose infection node hangs from the top coalescence of their
# infector's minitree.
exchange_candidates <- function(par, om) {
  a <- par[om$infection_nodes]
  om$host_ids[a > 0L & c(0L, par)[a + 1L] > om$L]
}

# An infectee and its infector exchange their places in the transmission
# tree: the infectee takes the infector's infector, infection time and
# infectees, the infector becomes its infectee with its time and infectees,
# and both minitrees are drawn afresh from their priors (which cancel with
# the proposal). With move_exchange(), the way the index case changes.
move_swap <- function(st) {
  om <- st$om
  v <- st$v
  par <- v$nodeparents
  inf <- st$inf
  nonindex <- om$host_ids[inf > 0L]
  if (!length(nonindex)) return(NULL)
  b <- nonindex[sample.int(length(nonindex), 1L)]
  a <- inf[b]
  ta <- v$nodetimes[om$L + a]
  tb <- v$nodetimes[om$L + b]
  if (!(min(v$nodetimes[om$hostsamples[[a]]]) > tb)) return(NULL)
  # b's infection node takes a's place; a's infection node becomes a
  # lineage end of b, hung by b's new minitree
  par[om$L + b] <- par[om$L + a]
  # infectees change sides
  ka <- om$host_ids[inf == a & om$host_ids != b]
  kb <- om$host_ids[inf == b]
  new_inf <- inf
  new_inf[ka] <- b
  new_inf[kb] <- a
  new_inf[a] <- b
  new_inf[b] <- inf[a]
  v$nodeparents <- par
  v$nodetimes[om$L + b] <- ta
  v$nodetimes[om$L + a] <- tb
  # the two hosts' coalescences shared out again by their new lineage
  # counts: a has its samples and b's infectees, b its samples, a's other
  # infectees and a itself; each needs one coalescence fewer than lineages
  ch <- v$nodehost[om$coal_nodes]
  pool <- om$coal_nodes[ch == a | ch == b]
  na <- length(om$hostsamples[[a]]) + length(kb) - 1L
  nb <- length(om$hostsamples[[b]]) + length(ka)
  v$nodehost[pool] <- rep(c(a, b), c(na, nb))
  r <- st$par[["slope"]]
  new <- redraw_minitree(v, b, ta, om, r, new_inf)
  if (is.null(new)) return(NULL)
  new <- redraw_minitree(new, a, tb, om, r, new_inf)
  if (is.null(new)) return(NULL)
  ph <- parent_host(new)
  pb <- mini_parts(new, b, om, ph)
  pa2 <- mini_parts(new, a, om, ph)
  hastings <- mini_logdens(st$parts[, a], r) + mini_logdens(st$parts[, b], r) -
    mini_logdens(pa2, r) - mini_logdens(pb, r)
  list(v = new, hosts = c(a, b), hastings = hastings, parts = cbind(pa2, pb), ph = ph, inf = new_inf,
       moved = c(a, b, ka, kb))
}
