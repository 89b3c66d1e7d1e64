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
#' directly through `.Call()` by code that holds the raw vectors, for example
#' `.Call(tarnvole:::`_tarnvole_ptr`, parents, host)`.
#'
#' @keywords internal
#' @useDynLib tarnvole, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
