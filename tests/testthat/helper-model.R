# The two-tip model of the worked example, as a fresh environment: tips 1
# and 2 (codes 1 and 2) below node 3, node 4 the root.
two_tip_env <- function() {
  env <- new.env()
  env$d <- list(nsamples = 2L)
  env$v <- list(nodeparents = c(3L, 3L, 4L, 0L), nodetimes = c(1, 1, 0.5, 0))
  env$p <- list(mu = 1, obs = 1L)
  env$likarray <- array(c(1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1), c(4, 1, 3))
  env$likarrayfreq <- 1L
  env
}
