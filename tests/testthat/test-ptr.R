test_that("paths follow the parent links up to the root", {
  parents <- c(0L, 1L, 1L, 2L)
  cases <- list(
    list(parents, 1L, 1L),
    list(parents, 3L, c(3L, 1L)),
    list(parents, 4L, c(4L, 2L, 1L)),
    list(c(2L, -1L), 1L, c(1L, 2L)),
    list(c(2L, NA), 1L, c(1L, 2L)),
    list(as.numeric(parents), 4L, c(4L, 2L, 1L)),
    list(parents, 4.7, c(4L, 2L, 1L)),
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
  cases <- list(
    list(c(0L, 1L), 0L, "host 0 is outside 1..2 (the length of parents)"),
    list(c(0L, 1L), 3L, "host 3 is outside 1..2 (the length of parents)"),
    list(integer(), 1L, "host 1 is outside 1..0 (the length of parents)"),
    list(c(0L, 5L), 2L, "parents: a parent entry is 5, above the length 2"),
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
