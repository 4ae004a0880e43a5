function [striped, clean, lineFilter] = glim_striped_sample(M, N)
% GLIM_STRIPED_SAMPLE  The bundled test image: a clean scene and the same scene with stripes.
%   [striped, clean, lineFilter] = glim_striped_sample(M, N) returns M x N double images with
%   values in about 0..255. The clean scene has smooth shading, a disc and a block; the stripes
%   are the circular convolution of a vertical line filter (31 rows, unit sum, centred at (1, 1)
%   with wrap-around) with white noise, plus a little white noise. The pseudo-random numbers come
%   from a fixed linear congruential generator, so the sample is the same on every machine.
  if nargin < 1, M = 256; end
  if nargin < 2, N = M; end
  [R, C] = ndgrid(0:M-1, 0:N-1);
  clean = 50 + 60 * R / M + 30 * C / N;
  clean((R - 0.55*M).^2 + (C - 0.35*N).^2 < (0.22*min(M, N))^2) = 190;
  clean(R > 0.12*M & R < 0.35*M & C > 0.6*N & C < 0.88*N) = 30;

  half = 15;
  lineFilter = zeros(M, N);
  lineFilter(mod(-half:half, M) + 1, 1) = 1 / (2*half + 1);

  noise = gaussian(2 * M * N, 20120825);
  white = reshape(noise(1:M*N), M, N) * 60;
  stripes = real(ifft2(fft2(lineFilter) .* fft2(white)));
  striped = clean + stripes + 2 * reshape(noise(M*N+1:end), M, N);
end

function g = gaussian(count, seed)
  % Box-Muller on a 32-bit linear congruential generator (Numerical Recipes constants).
  u = zeros(count + mod(count, 2), 1);
  x = seed;
  for k = 1:numel(u)
    x = mod(1664525 * x + 1013904223, 4294967296);
    u(k) = (x + 0.5) / 4294967296;
  end
  u1 = u(1:2:end); u2 = u(2:2:end);
  r = sqrt(-2 * log(u1));
  g = [r .* cos(2*pi*u2); r .* sin(2*pi*u2)];
  g = g(1:count);
end
