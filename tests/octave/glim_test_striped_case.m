function [clean, noisy, filters] = glim_test_striped_case()
% A reproducible 128 x 128 test: a clean image with values in 0 .. 255 (smooth gradients, a disc,
% a rectangle and a cosine-shaded block, so edges and flat parts both occur), and the same image
% with vertical stripes and a little white noise added.
%
% The stripes are a vertical line filter of length 21 convolved circularly with white noise of
% standard deviation 20. The filter follows the module's circular convention: centred at (0, 0)
% with wrap-around, ones at 1-based rows 1 .. 11 and 118 .. 128 of column 1, scaled to unit L2
% norm, so that the stripes also have standard deviation 20. FILTERS stacks that line and a Dirac
% at (0, 0), the model of the white noise.
  M = 128;
  N = 128;
  [c, r] = meshgrid(0:N-1, 0:M-1);
  clean = 60 + 50 * (r / (M - 1)) + 40 * sin(2 * pi * c / N);
  clean(hypot(r - 40, c - 44) < 22) = 215;
  clean(r >= 76 & r < 112 & c >= 20 & c < 68) = 25;
  block = r >= 70 & r < 118 & c >= 84 & c < 116;
  clean(block) = 150 + 30 * cos(pi * (r(block) - 70) / 24);
  clean = min(max(clean, 0), 255);

  h = 10;
  line = zeros(M, N);
  line([1:h+1, M-h+1:M], 1) = 1;
  line = line / norm(line(:));
  dirac = zeros(M, N);
  dirac(1, 1) = 1;

  randn('state', 20240611);
  white = randn(M, N);
  stripes = 20 * real(ifft2(fft2(line) .* fft2(white)));
  noisy = clean + stripes + 2 * randn(M, N);
  filters = cat(3, line, dirac);
end
