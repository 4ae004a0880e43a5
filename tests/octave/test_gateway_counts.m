function test_gateway_counts
% Argument counts, output shapes and the iteration budget as seen from Octave.
  M = 12;
  N = 9;
  m = 3;
  nit = 45;
  args = glim_test_gateway_case(nit, 1e-12); % a precision no gap reaches: no early stop
  image = args{1};

  % The input count is tested before the output count, and a refused call prints nothing.
  nine = [args, {1}];
  cases = {
    % label                        outputs  inputs     identifier               text
    'no inputs',                    1,      {},        'GLIM_c:badInputCount',  'Bad number of inputs.'
    'seven inputs',                 1,      args(1:7), 'GLIM_c:badInputCount',  'Bad number of inputs.'
    'seven inputs, seven outputs',  7,      args(1:7), 'GLIM_c:badInputCount',  'Bad number of inputs.'
    'nine inputs, no output',       0,      nine,      'GLIM_c:badInputCount',  'Bad number of inputs.'
    'nine inputs, seven outputs',   7,      nine,      'GLIM_c:badInputCount',  'Bad number of inputs.'
    'eight inputs, seven outputs',  7,      args,      'GLIM_c:tooManyOutputs', 'Too many outputs.'
  };
  for k = 1:rows(cases)
    [label, nout, in, id, expected] = cases{k, :};
    [err, text] = glim_test_refusal(nout, in, label);
    glim_test_assert(strcmp(err.identifier, id), '%s: identifier "%s", expected "%s"', label, ...
                     err.identifier, id);
    message = glim_test_bare_message(err.message);
    glim_test_assert(strcmp(message, expected), '%s: message "%s", expected "%s"', label, ...
                     message, expected);
    glim_test_assert(isempty(text), '%s: printed "%s" before refusing', label, text);
  end

  % Six outputs: shapes, and the console line of the set-up alone (no early stop).
  [six, text6] = glim_test_run(6, args);
  [restored, gapH, primalH, dualH, lambdas, dualField] = six{:};
  names = {'restored', 'gapHistory', 'primalHistory', 'dualHistory', 'lambdas', 'dualField'};
  shapes = {[M, N], [nit, 1], [nit, 1], [nit, 1], [M, N, m], [M, N, 2]};
  for k = 1:6
    glim_test_assert(isequal(size(six{k}), shapes{k}), '%s is %s, expected %s', names{k}, ...
                     mat2str(size(six{k})), mat2str(shapes{k}));
    glim_test_assert(isa(six{k}, 'double') && isreal(six{k}) && ~issparse(six{k}), ...
                     '%s is not a real full double array', names{k});
  end
  primal0Line = sprintf('Primal0 : %1.5f -- Dual0 :%1.5f\n', primalH(1), dualH(1));
  glim_test_assert(strcmp(text6, primal0Line), 'console "%s", expected "%s"', text6, primal0Line);
  glim_test_assert(~isempty(strfind(text6, 'Dual0 :-0.00000')), ...
                   'the dual value of the zero dual field is not shown as -0.00000: "%s"', text6);

  % Fewer outputs change nothing of the first one; with none, it lands in ans.
  for nout = [0, 1]
    [few, text] = glim_test_run(nout, args);
    glim_test_assert(glim_test_same_bits(few{1}, restored), ...
                     'restored with %d requested outputs differs from six', nout);
    glim_test_assert(strcmp(text, text6), 'console with %d requested outputs: "%s"', nout, text);
  end

  % Entry 0 of the histories: the primal value is the Huber total variation of the forward
  % differences of u0 (last row / column zero), the penalties of the zero fields add nothing; the
  % dual value of the zero dual field is -0 and the gap is their difference.
  epsilon = args{2};
  d1 = [diff(image, 1, 1); zeros(1, N)];
  d2 = [diff(image, 1, 2), zeros(M, 1)];
  s = d1 .^ 2 + d2 .^ 2;
  huber = min(sqrt(s), s / epsilon) - 0.5 * min(s / epsilon, epsilon);
  expectedPrimal0 = sum(huber(:));
  glim_test_assert(abs(primalH(1) - expectedPrimal0) <= 1e-12 * expectedPrimal0, ...
                   'initial primal value %.17g, expected %.17g', primalH(1), expectedPrimal0);
  glim_test_assert(dualH(1) == 0 && 1 / dualH(1) == -Inf, 'initial dual value %g is not -0', ...
                   dualH(1));
  glim_test_assert(gapH(2) == 100000, 'gapHistory(2) is %.17g, expected 100000', gapH(2));

  % Only the set-up (1-based entry 1), the placeholder (2) and the evaluations at k = 10, 20, ...
  % (entries k + 1) are written; the gap is primal minus dual there, bit for bit.
  evaluated = [1, 11, 21, 31, 41];
  glim_test_assert(isequal(find(gapH ~= 0)', [1, 2, evaluated(2:end)]), ...
                   'gapHistory non-zero at %s', mat2str(find(gapH ~= 0)'));
  glim_test_assert(isequal(find(primalH ~= 0)', evaluated), 'primalHistory non-zero at %s', ...
                   mat2str(find(primalH ~= 0)'));
  glim_test_assert(isequal(find(dualH ~= 0)', evaluated(2:end)), 'dualHistory non-zero at %s', ...
                   mat2str(find(dualH ~= 0)'));
  glim_test_assert(glim_test_same_bits(gapH(evaluated), primalH(evaluated) - dualH(evaluated)), ...
                   'gapHistory is not primalHistory - dualHistory at the evaluations');
  glim_test_assert(any(lambdas(:) ~= 0) && any(dualField(:) ~= 0), ...
                   'the fields are still zero after %d iterations', nit - 1);

  % A smaller budget runs the same iterations, fewer of them: its histories are the first
  % entries of the long run's. The budget is truncated toward zero.
  budgets = {1, 2, 2.9, 3, 10, 11, 12.5, 21};
  for k = 1:numel(budgets)
    b = budgets{k};
    short = args;
    short{6} = b;
    [o, text] = glim_test_run(6, short);
    len = fix(b);
    for h = 2:4
      glim_test_assert(glim_test_same_bits(o{h}, six{h}(1:len)), ...
                       'maxIterations %g: %s is not the first %d entries of the long run''s', ...
                       b, names{h}, len);
    end
    glim_test_assert(strcmp(text, primal0Line), 'maxIterations %g: console "%s"', b, text);
  end

  % maxIterations = 1: no iteration; the image comes back unchanged and the fields zero.
  one = args;
  one{6} = 1;
  o = glim_test_run(6, one);
  glim_test_assert(glim_test_same_bits(o{1}, image), 'maxIterations 1: restored differs from image');
  glim_test_assert(glim_test_same_bits(o{5}, zeros(M, N, m)), 'maxIterations 1: lambdas not zero');
  glim_test_assert(glim_test_same_bits(o{6}, zeros(M, N, 2)), 'maxIterations 1: dualField not zero');

  % maxIterations = 2 (and 2.9, its truncation): one iteration. The image returned is the one
  % synthesised at its start from the zero fields, that is u0, while the fields have moved.
  two = args;
  two{6} = 2;
  o2 = glim_test_run(6, two);
  two{6} = 2.9;
  o29 = glim_test_run(6, two);
  for k = 1:6
    glim_test_assert(glim_test_same_bits(o29{k}, o2{k}), 'maxIterations 2.9 and 2: %s differs', ...
                     names{k});
  end
  glim_test_assert(isequal(size(o2{2}), [2, 1]) && o2{2}(2) == 100000, ...
                   'maxIterations 2: gapHistory is %s', mat2str(o2{2}'));
  glim_test_assert(glim_test_same_bits(o2{1}, image), 'maxIterations 2: restored differs from image');
  glim_test_assert(any(o2{5}(:) ~= 0), 'maxIterations 2: lambdas still zero');

  % That iteration from the zero state, from the mathematics. L^2 is the largest product
  % (sum_i |psi_i^|^2) (|k1^|^2 + |k2^|^2) over the frequencies, for the periodic difference
  % kernels k1, k2; tau = 1/L and sigma = 1/((L tau) L). The dual step gives
  % q = sigma grad u0 / max(|sigma grad u0|, 1 + eps sigma), q1 along the first index; the primal
  % step gives lambda_i = -tau (psi_i correlated with grad^T q), shrunk by 1 / (1 + tau alpha_i).
  filters = args{4};
  alphas = args{5};
  k1 = zeros(M, N);
  k1([1, M], 1) = [-1, 1];
  k2 = zeros(M, N);
  k2(1, [1, N]) = [-1, 1];
  product = sum(abs(fft2(filters)) .^ 2, 3) .* (abs(fft2(k1)) .^ 2 + abs(fft2(k2)) .^ 2);
  L = sqrt(max(product(:)));
  tau = 1 / L;
  sigma = 1 / ((L * tau) * L);
  g1 = sigma * d1;
  g2 = sigma * d2;
  scale = max(sqrt(g1 .^ 2 + g2 .^ 2), 1 + epsilon * sigma);
  q1 = g1 ./ scale;
  q2 = g2 ./ scale;
  % grad^T of the differences with a zero last row / column.
  divergence = [-q1(1, :); q1(1:M-2, :) - q1(2:M-1, :); q1(M-1, :)] + ...
               [-q2(:, 1), q2(:, 1:N-2) - q2(:, 2:N-1), q2(:, N-1)];
  expectedLambdas = zeros(M, N, m);
  for i = 1:m
    correlation = real(ifft2(conj(fft2(filters(:, :, i))) .* fft2(divergence)));
    expectedLambdas(:, :, i) = -tau * correlation / (1 + tau * alphas(i));
  end
  expectedDual = cat(3, q1, q2);
  glim_test_assert(max(abs(o2{6}(:) - expectedDual(:))) <= 1e-12 * max(abs(expectedDual(:))), ...
                   'maxIterations 2: dualField differs from q1, q2 of the first dual step by %g', ...
                   max(abs(o2{6}(:) - expectedDual(:))));
  glim_test_assert(max(abs(o2{5}(:) - expectedLambdas(:))) <= ...
                   1e-12 * max(abs(expectedLambdas(:))), ...
                   'maxIterations 2: lambdas differ from the first primal step by %g', ...
                   max(abs(o2{5}(:) - expectedLambdas(:))));

  % penaltyTypes as an m x 1 column is one filter: the call equals the one-filter call.
  column = args;
  column{3} = args{3}(:);
  oneFilter = args;
  oneFilter(3:5) = {args{3}(1), args{4}(:, :, 1), args{5}(1)};
  oc = glim_test_run(6, column);
  os = glim_test_run(6, oneFilter);
  glim_test_assert(isequal(size(oc{5}), [M, N]), 'column penaltyTypes: lambdas is %s', ...
                   mat2str(size(oc{5})));
  for k = 1:6
    glim_test_assert(glim_test_same_bits(oc{k}, os{k}), ...
                     'column penaltyTypes: %s differs from the one-filter call', names{k});
  end

  % An early stop at k = 20: the precision is set just above the gap ratio reached there, which
  % the evaluation at k = 10 must not reach yet. Entries past the stop stay zero; the rest is the
  % long run's, since the precision does not enter the iterates.
  precision = gapH(21) / gapH(1) * (1 + 1e-7);
  glim_test_assert(gapH(21) > 0 && gapH(11) >= precision * gapH(1), ...
                   'the gap does not fall between k = 10 and k = 20: %s', mat2str(gapH(evaluated)'));
  early = args;
  early{7} = precision;
  [o, text] = glim_test_run(6, early);
  expectedText = [primal0Line, ...
                  sprintf('Stopping criterion satisfied after %i iterations -- Successful\n', 20)];
  glim_test_assert(strcmp(text, expectedText), 'early stop: console "%s", expected "%s"', text, ...
                   expectedText);
  for h = 2:4
    glim_test_assert(glim_test_same_bits(o{h}, [six{h}(1:21); zeros(nit - 21, 1)]), ...
                     'early stop: %s is %s', names{h}, mat2str(o{h}'));
  end
end
