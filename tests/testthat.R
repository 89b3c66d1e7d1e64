library(testthat)
library(tarnvole)

test_check("tarnvole")
