# Numbers of any finite size. The native growers square sums of responses and
# multiply gains by set weights; near the ends of the double range these
# products overflow or vanish, and the trees stop splitting. Multiplying by a
# power of two is exact in floating point (away from the subnormal range), so
# an extreme response or weight vector is brought into a safe range by a
# power of two, the fit runs on it and every figure is scaled back. Values
# already in range are left untouched, bit for bit.

# Responses whose largest magnitude lies in [2^-400, 2^400] are used as given:
# every sum of squares a fit forms then stays far inside the double range.
response_safe_exponent <- 400
# Set weights multiply gains; within [2^-64, 2^64] their products stay in range.
weight_safe_exponent <- 64

# x * 2^e, exactly unless the result leaves the double range. 2^e alone is
# not representable beyond about +-1023, so large steps are taken in parts.
times_pow2 <- function(x, e) {
  while (e > 1000) { x <- x * 2^1000; e <- e - 1000 }
  while (e < -1000) { x <- x * 2^-1000; e <- e + 1000 }
  x * 2^e
}

# The exponent e with max(abs(v)) * 2^-e in [0.5, 1), when that largest
# magnitude lies outside [2^-limit, 2^limit]; 0 otherwise (and for all zeros).
range_exponent <- function(v, limit) {
  m <- if (length(v)) max(abs(v)) else 0
  if (m == 0 || (m >= 2^-limit && m <= 2^limit)) return(0L)
  e <- floor(log2(m)) + 1
  # log2 of a value near a power of two may round either way
  while (times_pow2(m, -e) >= 1) e <- e + 1
  while (times_pow2(m, -e) < 0.5) e <- e - 1
  as.integer(e)
}

# Responses (a vector, or a matrix of data sets by cases) brought into range:
# the values the fit grows on, and the exponent k with y = scaled * 2^k.
scale_response <- function(y) {
  k <- range_exponent(y, response_safe_exponent)
  list(y = if (k) times_pow2(y, -k) else y, exponent = k)
}

# The exponent of the scaled responses of a forest's data 'd' (0 for forests
# grown before responses were scaled).
response_exponent_of <- function(d) {
  k <- d$y_exponent
  if (is.null(k)) 0L else k
}

# Set weights as the native score receives them: scaled by one power of two
# when their largest lies outside the safe range. A common power of two
# scales every joint score alike and so changes no choice of split.
native_set_weight <- function(w) {
  w <- as.double(w)
  e <- range_exponent(w, weight_safe_exponent)
  if (e) times_pow2(w, -e) else w
}

# Weights normalised to sum to 1 without overflow: the sum of weights near the
# top of the double range is infinite, so they are first scaled by a power of
# two (which leaves each ratio w / sum(w) as it was).
normalise_weights <- function(w) {
  e <- range_exponent(w, weight_safe_exponent)
  if (e) w <- times_pow2(w, -e)
  w / sum(w)
}

# Figures of a fit on scaled responses, scaled back: 'power' is 1 for figures
# in the response's unit (predictions), 2 for squared ones (importance, MSE);
# a figure may be a list of vectors (one per data set).
# Figures that leave the double range on the way are named in one warning.
unscale_figures <- function(figures, k, power) {
  if (!k) return(figures)
  lost <- character(0)
  for (nm in names(figures)) {
    v <- figures[[nm]]
    if (is.null(v)) next
    e <- power[[nm]] * k
    back <- if (is.list(v)) lapply(v, times_pow2, e) else times_pow2(v, e)
    was <- unlist(v, use.names = FALSE); now <- unlist(back, use.names = FALSE)
    if (any(is.finite(was) & was != 0 & (is.infinite(now) | now == 0)))
      lost <- c(lost, nm)
    figures[nm] <- list(back)
  }
  if (length(lost)) {
    beyond <- if (k > 0) "above the range of double precision and are reported as Inf"
              else "below the range of double precision and are reported as 0"
    warning(sprintf("the response is of the order of 2^%d: values of %s lie %s.", k,
                    join_words(lost), beyond), call. = FALSE)
  }
  figures
}
