#' tarnvole: fast native core for transmission and phylogenetic tree inference
#'
#' Native routines for samplers that infer who infected whom together with the
#' phylogeny of the sampled pathogen sequences. The R side keeps the model
#' state and runs the sampler; the compiled core computes the Jukes-Cantor
#' log-likelihood of the sequences on a dated tree (from scratch with
#' [seq_loglik()], incrementally on a model environment with
#' [update_loglik()]), maximum-clade-credibility summaries of posterior samples
#' ([mcc_tree()], [mcc_transmission()]), paths to the root of a transmission
#' tree ([path_to_root()]) and random earlier times ([draw_earlier_times()]).
#'
#' The six compiled routines are registered with R and can also be called
#' directly through [.Call()] by code that holds the raw vectors, as in the
#' example. They check only what their conversions check; the R functions
#' check their arguments first and name what is wrong.
#'
#' @keywords internal
#' @useDynLib tarnvole, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @examples
#' # the path from host 4 to the root, from the registered routine itself
#' parents <- c(0L, 1L, 1L, 2L)
#' .Call(tarnvole:::`_tarnvole_ptr`, parents, 4L)
"_PACKAGE"
