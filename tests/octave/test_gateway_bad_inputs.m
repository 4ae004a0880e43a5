function test_gateway_bad_inputs
% Every input GLIM_c cannot work on is refused with an identified error that names the input,
% before anything is printed; a refused call leaves no trace on the calls that follow.
  names = {'image', 'epsilon', 'penaltyTypes', 'filters', 'alphas', 'maxIterations', ...
           'precision', 'bound'};
  args = glim_test_gateway_case(25, 1e-12);
  [M, N] = size(args{1});
  filters = args{4};
  [before, textBefore] = glim_test_run(6, args);

  % Each case: label, the positions it replaces, their values, and the input the message names.
  cases = {
    'short filters',          4,      {filters(1:end-1)},      'filters'
    'short alphas',           5,      {args{5}(1:2)},          'alphas'
    'penaltyTypes 0 x 3',     3,      {zeros(0, 3)},           'penaltyTypes'
    'm = 0',                  3,      {[]},                    'penaltyTypes'
    'm = 0 (1 x 0)',          3,      {zeros(1, 0)},           'penaltyTypes'
    'empty image',            1,      {[]},                    'image'
    'image without columns',  1,      {zeros(M, 0)},           'image'
    'all-zero filters',       4,      {zeros(size(filters))},  'filters'
    'all-constant filters',   4,      {cat(3, zeros(M, N), 5 * ones(M, N), -ones(M, N))}, 'filters'
    'constant filter on 2x2', [1, 3, 4, 5], {[1, 2; 4, 3], 2, 7 * ones(2, 2), 1}, 'filters'
  };
  for position = [2, 6, 7, 8]
    cases(end + 1, :) = {['empty ', names{position}], position, {[]}, names{position}};
  end
  budgets = [NaN, Inf, -Inf, 3e9, -3e9, 2^31, 0, -1, 0.5, -0.5];
  for b = budgets
    cases(end + 1, :) = {sprintf('maxIterations %.10g', b), 6, {b}, 'maxIterations'};
  end
  forms = {
    'single',  @single
    'int32',   @int32
    'logical', @logical
    'char',    @(x) repmat('a', size(x))
    'cell',    @num2cell
    'struct',  @(x) struct('value', x)
    'complex', @(x) complex(x, ones(size(x)))
    'sparse',  @(x) sparse(reshape(x, rows(x), []))
  };
  for position = 1:8
    for f = 1:rows(forms)
      cases(end + 1, :) = {[forms{f, 1}, ' ', names{position}], position, ...
                           {forms{f, 2}(args{position})}, names{position}};
    end
  end

  for k = 1:rows(cases)
    [label, positions, values, name] = cases{k, :};
    bad = args;
    bad(positions) = values;
    [err, text] = glim_test_refusal(1, bad, label);
    glim_test_assert(strncmp(err.identifier, 'GLIM_c:', 7) && ...
                     ~any(strcmp(err.identifier, {'GLIM_c:badInputCount', 'GLIM_c:tooManyOutputs'})), ...
                     '%s: identifier "%s"', label, err.identifier);
    glim_test_assert(~isempty(regexp(err.message, ['\<', name, '\>'], 'once')), ...
                     '%s: message "%s" does not name %s', label, err.message, name);
    glim_test_assert(isempty(text), '%s: printed "%s" before refusing', label, text);
  end

  [after, textAfter] = glim_test_run(6, args);
  for k = 1:6
    glim_test_assert(glim_test_same_bits(after{k}, before{k}), ...
                     'output %d of a valid call changed after the refused calls', k);
  end
  glim_test_assert(strcmp(textAfter, textBefore), 'console changed: "%s"', textAfter);

  % Forms that are accepted and read as the valid call: only the first M*N*m filter values, the
  % first m types and weights and the first element of a scalar are read, whatever the shapes.
  types = args{3};
  same = {
    'longer filters',            4, [filters(:); NaN(7, 1)]
    'longer alphas',             5, [args{5}, NaN]
    'types in a 2 x 3 matrix',   3, reshape([types, NaN, NaN, NaN], 2, 3)
    'epsilon as a row',          2, [args{2}, NaN]
    'maxIterations as a column', 6, [args{6}; NaN]
    'maxIterations truncated',   6, args{6} + 0.75
    'precision as a matrix',     7, [args{7}, NaN; NaN, NaN]
    'bound as a row',            8, [args{8}, -1]
  };
  for k = 1:rows(same)
    [label, position, value] = same{k, :};
    variant = args;
    variant{position} = value;
    o = glim_test_run(6, variant);
    for j = 1:6
      glim_test_assert(glim_test_same_bits(o{j}, before{j}), '%s: output %d differs', label, j);
    end
  end

  % A constant filter is seen by the gradient of a one-row image, and beside a visible filter it
  % is harmless: both calls run.
  accepted = {
    'constant filter on one row',    {(1:8) .^ 2, 1, 2, 3 * ones(1, 8), 1, 25, 1e-12, 1e3}
    'constant beside a Dirac',       {args{1}, 1, [2, 2], cat(3, ones(M, N), filters(:, :, 1)), ...
                                      [1, 1], 25, 1e-12, 1e3}
  };
  for k = 1:rows(accepted)
    [label, in] = accepted{k, :};
    o = glim_test_run(2, in);
    glim_test_assert(isequal(size(o{1}), size(in{1})) && all(isfinite(o{1}(:))) && ...
                     all(isfinite(o{2}([1, 11, 21]))), '%s: no finite result', label);
  end
end
