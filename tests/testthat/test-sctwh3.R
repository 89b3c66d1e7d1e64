# A plain reading of the draw, in double precision.
earlier_times_oracle <- function(x) {
  n <- length(x)
  if (n < 2) return(numeric(0))
  exp_amount <- function() {
    repeat {
      u <- runif(1)
      if (u > 0 && u < 1) return(-log(u))
    }
  }
  a <- numeric(0)
  for (i in 2:n) {
    t <- x[i]
    K <- length(a)
    if (K == 0 || a[1] > t) {
      m <- 0
    } else {
      m <- 1
      while (m < K && t > a[m + 1]) m <- m + 1
    }
    p <- c(if (m > 0) a[seq_len(m)], t)  # p_0 .. p_m
    E <- exp_amount()
    r <- m
    while (r >= 1 && E > (r + 1) * (p[r + 1] - p[r])) {
      E <- E - (r + 1) * (p[r + 1] - p[r])
      r <- r - 1
    }
    w <- if (r >= 1) p[r + 1] - E / (r + 1) else p[1] - E
    a <- sort(c(a, w), na.last = TRUE)
  }
  a
}

test_that("draws agree with a straightforward implementation", {
  set.seed(42)
  for (rep in 1:30) {
    n <- sample(2:40, 1)
    x <- round(runif(n, 0, 10), sample(0:3, 1))
    set.seed(rep)
    got <- draw_earlier_times(x)
    set.seed(rep)
    want <- earlier_times_oracle(x)
    expect_equal(got, want, tolerance = 1e-12)
    expect_false(is.unsorted(got))
    expect_true(all(got <= max(x[-1])))
  }
})

test_that("two elements give the time plus log(u)", {
  set.seed(3)
  u <- runif(1)
  set.seed(3)
  expect_equal(draw_earlier_times(c(99, 2.5)), 2.5 + log(u), tolerance = 1e-15)
})

test_that("the first element has no influence", {
  set.seed(7)
  a <- draw_earlier_times(c(-1e9, 3, 1, 4, 1, 5))
  set.seed(7)
  b <- draw_earlier_times(c(NaN, 3, 1, 4, 1, 5))
  expect_identical(a, b)
})

test_that("the random-number scope makes draws reproducible and continuous", {
  x <- c(0, 4, 2, 6, 6, 1)
  set.seed(11)
  first <- draw_earlier_times(x)
  second <- draw_earlier_times(x)
  after <- .Random.seed
  set.seed(11)
  expect_identical(draw_earlier_times(x), first)
  expect_identical(draw_earlier_times(x), second)
  expect_false(identical(first, second))
  # exactly one uniform per drawn time
  set.seed(11)
  invisible(runif(2 * (length(x) - 1)))
  expect_identical(.Random.seed, after)
})

test_that("short vectors give an empty result and draw nothing", {
  for (x in list(numeric(0), 5)) {
    set.seed(5)
    before <- .Random.seed
    expect_identical(draw_earlier_times(x), numeric(0))
    expect_identical(.Random.seed, before)
  }
})

test_that("NaN and infinite times keep a well-defined ascending result", {
  x <- c(0, 5, NaN, Inf, -Inf, 3, NaN, 7, 1, NA)
  set.seed(9)
  got <- draw_earlier_times(x)
  expect_length(got, length(x) - 1)
  num <- got[!is.na(got)]
  expect_false(is.unsorted(num))
  # NaN values come after every number
  expect_true(all(is.na(got[-seq_along(num)])))
  set.seed(9)
  expect_identical(draw_earlier_times(x), got)
})

test_that("the caller's vector is left alone", {
  x <- c(0, 3, 2, 1)
  keep <- x + 0
  draw_earlier_times(x)
  expect_identical(x, keep)
})
