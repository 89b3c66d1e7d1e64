test_that("exactly the registered routines are there, in order", {
  routines <- getDLLRegisteredRoutines("tarnvole")
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  calls <- routines$.Call
  got <- data.frame(
    name = vapply(calls, function(r) r$name, ""),
    nargs = vapply(calls, function(r) r$numParameters, 0L),
    row.names = NULL
  )
  expected <- data.frame(
    name = paste0("_tarnvole_", c("likseq", "likseqenv", "CCphylotree",
                                  "CCtranstree", "ptr", "sctwh3")),
    nargs = c(6L, 3L, 3L, 3L, 2L, 1L)
  )
  expected <- expected[expected$name %in% got$name, ]
  rownames(expected) <- NULL
  expect_equal(got, expected)
  expect_true(all(c("_tarnvole_ptr", "_tarnvole_sctwh3") %in% got$name))
})

test_that("a wrong number of arguments is refused before the routine runs", {
  sym <- routine("ptr")
  expect_error(.Call(sym, c(0L, 1L)), "expecting 2", fixed = TRUE)
  expect_error(.Call(sym, c(0L, 1L), 1L, 1L), "expecting 2", fixed = TRUE)
  expect_error(.Call("_tarnvole_sctwh3", 1, 2, PACKAGE = "tarnvole"),
               "expecting 1", fixed = TRUE)
})

test_that("dynamic lookup is off: no other symbol of the library is found", {
  for (name in c("R_init_tarnvole", "ptr", "sctwh3", "_tarnvole_nonesuch")) {
    expect_error(.Call(name, PACKAGE = "tarnvole"), "not available", info = name)
  }
})

test_that("vector and single-value arguments are coerced as R coerces", {
  cases <- list(
    list(parents = c(0, 1.9), host = 2, path = c(2L, 1L)),
    list(parents = c(-2.5, 1), host = 1, path = 1L),
    list(parents = c(FALSE, TRUE), host = 2L, path = c(2L, 1L)),
    list(parents = c(NA, TRUE), host = 2L, path = c(2L, 1L)),
    list(parents = c(0L, 1L, 1L, 2L), host = 4.7, path = c(4L, 2L, 1L)),
    list(parents = as.raw(c(0, 1)), host = TRUE, path = 1L),
    list(parents = c(0L, 1L), host = 2 + 0i, path = c(2L, 1L))
  )
  for (case in cases) {
    expect_identical(call_routine("ptr", case$parents, case$host), case$path,
                     info = deparse(case$parents))
  }
})

test_that("unusable arguments fail with the frame's messages", {
  nc <- "Not compatible with requested type: [type=%s; target=%s]."
  one <- "Expecting a single value: [extent=%d]."
  cases <- list(
    list("ptr", list(NULL, 1L), sprintf(nc, "NULL", "integer")),
    list("ptr", list(list(0L), 1L), sprintf(nc, "list", "integer")),
    list("ptr", list("0", 1L), sprintf(nc, "character", "integer")),
    list("ptr", list(0L, c(1L, 1L)), sprintf(one, 2L)),
    list("ptr", list(0L, integer()), sprintf(one, 0L)),
    list("ptr", list(0L, c("a", "b")), sprintf(one, 2L)),
    list("ptr", list(0L, "1"), sprintf(nc, "character", "integer")),
    list("sctwh3", list(NULL), sprintf(nc, "NULL", "double")),
    list("sctwh3", list(list(1, 2)), sprintf(nc, "list", "double")),
    list("sctwh3", list(c("1", "2")), sprintf(nc, "character", "double")),
    # std::vector<int> and std::vector<double> parameters
    list("CCphylotree", list(NULL, c(1, 2), c(3L, 1L)), sprintf(nc, "NULL", "integer")),
    list("CCphylotree", list(c(4L, 4L, 5L, 5L, 0L), list(1, 2), c(3L, 1L)),
         sprintf(nc, "list", "double")),
    list("CCtranstree", list(0L, 1, "1"), sprintf(nc, "character", "integer")),
    # double and int single values of likseq
    list("likseq", list(1L, 1L, c(2L, 0L), c(1, 0), c(1, 2), 1L), sprintf(one, 2L)),
    list("likseq", list(1L, 1L, c(2L, 0L), c(1, 0), 1, "1"), sprintf(nc, "character", "integer"))
  )
  for (case in cases) {
    err <- tryCatch(do.call(call_routine, c(case[[1]], case[[2]])),
                    error = function(e) e)
    expect_s3_class(err, "Rcpp::not_compatible")
    expect_identical(conditionMessage(err), case[[3]])
  }
})

test_that("a single NA reaches the routine as NA", {
  expect_error(call_routine("ptr", 0L, NA),
               "host -2147483648 is outside 1..1", fixed = TRUE)
})

test_that("errors are C++ conditions with message, call and no stack", {
  caller <- function(parents) call_routine("ptr", parents, 5L)
  err <- tryCatch(caller(c(0L, 1L)), error = function(e) e)
  expect_identical(names(unclass(err)), c("message", "call", "cppstack"))
  expect_identical(class(err),
                   c("std::out_of_range", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err),
                   "host 5 is outside 1..2 (the length of parents)")
  expect_null(err$cppstack)
  # The call is that of the R function that evaluated .Call.
  expect_identical(err$call, quote(call_routine("ptr", parents, 5L)),
                   info = rcpp_info())

  err <- tryCatch(call_routine("ptr", NULL, 1L), error = function(e) e)
  expect_identical(class(err),
                   c("Rcpp::not_compatible", "C++Error", "error", "condition"))
  expect_false(is.null(err$call), info = rcpp_info())
})

test_that("std::vector arguments are coerced copies", {
  # doubles truncated toward zero on their way to std::vector<int>
  a <- call_routine("CCphylotree", c(4.9, 4, 5, 5, 0), c(1L, 2L), c(3.2, 1))
  b <- call_routine("CCphylotree", c(4L, 4L, 5L, 5L, 0L), c(1, 2), c(3L, 1L))
  expect_identical(a, b)
})

test_that("results carry no names or attributes, empty ones their type", {
  expect_null(attributes(call_routine("ptr", c(a = 0L, b = 1L), 2L)))
  x <- c(a = 0, b = 1, c = 2)
  expect_null(attributes(call_routine("sctwh3", x)))
  expect_identical(call_routine("sctwh3", 1), numeric(0))
})
