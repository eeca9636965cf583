after <- function(v, n) v[seq_along(v) > n]

test_that("zeroInt and zeroDouble clear exactly count elements", {
  for (count in c(0L, 1L, 3L, 5L)) {
    i <- hooks_C("hooks_zeroInt", c(4L, -1L, 7L, 8L, 9L), count)[[1]]
    expect_identical(i, c(integer(count), after(c(4L, -1L, 7L, 8L, 9L), count)))
    d <- hooks_C("hooks_zeroDouble", c(-1, 2.5, NaN, -Inf, 1e300), count)[[1]]
    expect_identical(d, c(numeric(count), after(c(-1, 2.5, NaN, -Inf, 1e300), count)))
    # all-bits-zero: +0.0, never -0.0
    expect_true(all(1 / d[seq_len(count)] == Inf))
  }
})

test_that("pack adds every element shifted by its position, modulo 2^32", {
  cases <- list(
    list(n = 3L, bits = c(1L, 0L, 1L), packed = 5),
    list(n = 0L, bits = c(1L, 1L), packed = 0),
    list(n = -2L, bits = c(1L, 1L), packed = 0),
    list(n = 32L, bits = rep(1L, 32), packed = 4294967295),
    list(n = 32L, bits = c(rep(0L, 31), 1L), packed = 2147483648),
    # an element other than 0 or 1 is added with its whole value
    list(n = 2L, bits = c(2L, 0L), packed = 2),
    list(n = 2L, bits = c(0L, 3L), packed = 6),
    list(n = 32L, bits = c(rep(0L, 31), 2L), packed = 0),
    # positions at or above nBits are not read
    list(n = 2L, bits = c(1L, 1L, 1L, 1L), packed = 3))
  for (cs in cases) {
    expect_identical(hooks_C("hooks_pack", cs$n, cs$bits, 0)[[3]], cs$packed,
                     info = paste(cs$bits, collapse = ","))
  }
})

test_that("unpack and unpack_ write nBits low bits, without sign extension", {
  fill <- rep(9L, 34)
  cases <- list(
    list(n = 5L, packed = 5, bits = c(1L, 0L, 1L, 0L, 0L)),
    list(n = 32L, packed = 4294967295, bits = rep(1L, 32)),
    list(n = 32L, packed = 2147483648, bits = c(rep(0L, 31), 1L)),
    list(n = 2L, packed = 15, bits = c(1L, 1L)),  # higher bits dropped
    list(n = 0L, packed = 15, bits = integer(0)),
    list(n = -1L, packed = 15, bits = integer(0)))
  for (cs in cases) {
    expected <- c(cs$bits, after(fill, length(cs$bits)))
    got <- hooks_C("hooks_unpack", cs$n, cs$packed, fill)[[3]]
    expect_identical(got, expected, info = cs$packed)
    # .C passes the packed value as an int: bit 31 set is R's NA_integer_
    asInt <- if (cs$packed >= 2^31) cs$packed - 2^32 else cs$packed
    asInt <- if (asInt == -2^31) NA_integer_ else as.integer(asInt)
    got_ <- .C("unpack_", cs$n, asInt, fill, PACKAGE = "Talvo", NAOK = TRUE)[[3]]
    expect_identical(got_, expected, info = cs$packed)
  }
})

test_that("pack and unpack are inverse on random 0/1 sets", {
  set.seed(3)
  for (i in 1:20) {
    n <- sample(0:32, 1)
    bits <- sample(0:1, n, replace = TRUE)
    packed <- hooks_C("hooks_pack", n, bits, 0)[[3]]
    expect_identical(packed, sum(bits * 2^(seq_len(n) - 1)))
    expect_identical(hooks_C("hooks_unpack", n, packed, integer(n))[[3]], bits)
  }
})
