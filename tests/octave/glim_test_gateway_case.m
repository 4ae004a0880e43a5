function args = glim_test_gateway_case(maxIterations, precision)
% The inputs of a small valid call: a non-square 12 x 9 image with smooth parts and an edge, and
% three quadratic filters of distinct shapes (so that lambdas, 12 x 9 x 3, cannot be mistaken for
% dualField, 12 x 9 x 2): a Dirac, and vertical and horizontal lines of length 3, each centred at
% (0, 0) with wrap-around and of unit sum.
  M = 12;
  N = 9;
  [c, r] = meshgrid(0:N-1, 0:M-1);
  image = 100 + 60 * sin(r / 3) .* cos(c / 2) + 40 * (c > 4) + mod(7 * r + 3 * c, 11);
  filters = zeros(M, N, 3);
  filters(1, 1, 1) = 1;
  filters([1, 2, M], 1, 2) = 1 / 3;
  filters(1, [1, 2, N], 3) = 1 / 3;
  args = {image, 1, [2, 2, 2], filters, [0.5, 0.2, 0.2], maxIterations, precision, 1e3};
end
