function test_restoration
% One full restoration of a striped image: the console reports the initial values and the stop,
% the stop agrees with the returned gap history, and the image comes back much closer to the
% clean one than it went in.
  [clean, noisy, filters] = glim_test_striped_case();
  precision = 1e-4;
  budget = 500;
  args = {noisy, 1, [2, 2], filters, [0.2, 0.3], budget, precision, 1e6};
  [out, text] = glim_test_run(6, args);
  [restored, gapH, primalH, dualH] = out{1:4};

  % The first evaluation k = 10, 20, ... whose gap falls strictly below precision * gap(0).
  evaluations = 10:10:budget - 1;
  passed = evaluations(gapH(evaluations + 1) < precision * gapH(1));
  glim_test_assert(~isempty(passed), 'no evaluation passed the gap test: %s', ...
                   mat2str(gapH([1, evaluations + 1])'));
  stop = passed(1);
  expected = [sprintf('Primal0 : %1.5f -- Dual0 :%1.5f\n', primalH(1), dualH(1)), ...
              sprintf('Stopping criterion satisfied after %i iterations -- Successful\n', stop)];
  glim_test_assert(strcmp(text, expected), 'console "%s", expected "%s"', text, expected);
  glim_test_assert(all(gapH(stop + 2:end) == 0) && all(primalH(stop + 2:end) == 0) && ...
                   all(dualH(stop + 2:end) == 0), 'history entries written after the stop at %d', stop);

  psnr = @(x) 10 * log10(255 ^ 2 / mean((x(:) - clean(:)) .^ 2));
  before = psnr(noisy);
  after = psnr(restored);
  printf('PSNR %.2f dB -> %.2f dB (stop after %d iterations)\n', before, after, stop);
  % Measured: 21.68 dB -> 30.53 dB, a gain of 8.8 dB.
  glim_test_assert(after >= before + 6, 'PSNR %.2f dB -> %.2f dB: gain below 6 dB', before, after);
end
