# Direct .Call of a registered routine, as a caller holding raw vectors would,
# through the registered symbol object that the namespace holds.
routine <- function(name) {
  get(paste0("_tarnvole_", name), envir = asNamespace("tarnvole"))
}

call_routine <- function(name, ...) .Call(routine(name), ...)

rcpp_info <- function() {
  paste("loaded Rcpp", format(utils::packageVersion("Rcpp")))
}
