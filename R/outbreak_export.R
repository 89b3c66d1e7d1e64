# The sampled transmission trees of an outbreak fit as a tidy table, for
# other tools.

#' Sampled transmission trees as a table
#'
#' Every kept sample of a fit of [infer_outbreak()], one row per host and
#' sample: who infected the host and when. `write_transmission_trees()`
#' writes the table as CSV (dates as ISO 8601, `YYYY-MM-DD`).
#'
#' @param fit A fit of [infer_outbreak()].
#' @return A data frame with columns `chain`, `sample` (the kept sample's
#'   number over the whole fit, its column in `fit$infectors`), `iteration`
#'   (within its chain), `host`, `infector` (the infector's name, `NA` for
#'   the index case) and `infection_time` (on the input's scale: a `Date`
#'   when the sampling times were dates, which CSV holds to the day) and
#'   `infection_offset` (the same time as an offset from `fit$origin`, in
#'   full), ordered by sample and then host.
#' @seealso [infector_probabilities()], [mcc_transmission()]
#' @examples
#' sim <- simulate_outbreak(5, sites = 300, mu = 1e-3, slope = 1, R = 1,
#'                          seed = 1)
#' fit <- infer_outbreak(sim$data$sequences, sim$data$times,
#'                       generation = c(shape = 4, mean = 10),
#'                       sampling = c(shape = 3, mean = 6),
#'                       iterations = 20, burnin = 10, seed = 1)
#' head(transmission_trees(fit))
#' write_transmission_trees(fit, tempfile(fileext = ".csv"))
#' @export
transmission_trees <- function(fit) {
  check_fit(fit)
  inf <- fit$infectors
  H <- nrow(inf)
  K <- ncol(inf)
  hosts <- fit$hosts
  code <- as.vector(inf)
  data.frame(chain = rep(fit$trace$chain, each = H), sample = rep(seq_len(K), each = H),
             iteration = rep(fit$trace$iteration, each = H), host = rep(hosts, K),
             infector = ifelse(code == 0L, NA_character_, hosts[pmax(code, 1L)]),
             infection_time = on_input_scale(as.vector(fit$infection_times), fit$origin),
             infection_offset = as.vector(fit$infection_times), stringsAsFactors = FALSE)
}

#' @param file Path of the CSV file.
#' @rdname transmission_trees
#' @return `write_transmission_trees()`: the table, invisibly.
#' @export
write_transmission_trees <- function(fit, file) {
  tab <- transmission_trees(fit)
  if (!is.character(file) || length(file) != 1L || is.na(file)) {
    stop("`file` must be one path", call. = FALSE)
  }
  out <- tab
  if (inherits(out$infection_time, "Date")) out$infection_time <- format(out$infection_time)
  utils::write.csv(out, file, row.names = FALSE, na = "")
  invisible(tab)
}

check_fit <- function(fit, arg = "fit") {
  if (!inherits(fit, "tarnvole_outbreak")) {
    stop(sprintf("`%s` must be a fit of infer_outbreak(); got an object of class %s", arg,
                 paste(class(fit), collapse = "/")), call. = FALSE)
  }
  invisible(fit)
}
