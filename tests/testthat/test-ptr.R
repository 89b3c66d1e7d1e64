test_that("paths follow the parent links up to the root", {
  parents <- c(0L, 1L, 1L, 2L)
  cases <- list(
    list(parents, 1L, 1L),
    list(parents, 3L, c(3L, 1L)),
    list(parents, 4L, c(4L, 2L, 1L)),
    list(c(2L, -1L), 1L, c(1L, 2L)),
    list(c(2L, NA), 1L, c(1L, 2L)),
    list(as.numeric(parents), 4L, c(4L, 2L, 1L)),
    list(as.numeric(parents), 4, c(4L, 2L, 1L)),
    # the start host is always first, whatever its own entry holds
    list(c(-7L, 0L), 1L, 1L)
  )
  for (case in cases) {
    expect_identical(path_to_root(case[[1]], case[[2]]), case[[3]],
                     info = paste(deparse(case[[1]]), case[[2]]))
  }
})

test_that("the parent vector is read, never written", {
  parents <- c(0L, 1L, 1L, 2L)
  keep <- parents + 0L
  path_to_root(parents, 4L)
  expect_identical(parents, keep)
})

test_that("malformed input ends in an error that says what is wrong", {
  # the R function checks what the routine would misread (see
  # test-bad-input.R for the rest); the routine itself finds cycles
  cases <- list(
    list(c(0L, 1L), 0L, "`host` must be a single host number in 1..2, not 0"),
    list(c(0L, 1L), 3L, "`host` must be a single host number in 1..2, not 3"),
    list(c(0L, 1L, 1L, 2L), 4.7, "`host` must be a single host number in 1..4, not 4.7"),
    list(integer(), 1L, "`host` must be a single host number in 1..0, not 1"),
    list(c(0L, 5L), 2L, "`parents[2]` is 5, not a host number in 1..2 (or below 1 for the root)"),
    list(c(2L, 1L), 1L,
         "parents: the path from host 1 never reaches a root (a cycle)"),
    list(c(0L, 3L, 3L), 2L,
         "parents: the path from host 2 never reaches a root (a cycle)")
  )
  for (case in cases) {
    expect_error(path_to_root(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  }
})

test_that("the R function names its arguments when they are unusable", {
  expect_error(path_to_root("0", 1), "`parents` must be a numeric vector")
  expect_error(path_to_root(c(0, 1), 1:2), "`host` must be a single host number")
  expect_error(draw_earlier_times(c("1", "2")), "`times` must be a numeric vector")
})
