function test_filters_octave
% glim_filter builds unit-norm patterns centred at (1, 1) with its arguments in the documented
% order, refuses bad inputs with identified errors, and glim_filters stacks them for GLIM_c.
  addpath(fullfile(fileparts(mfilename('fullpath')), '..', '..', 'octave'));
  glim_test_assert(exist('glim_filter') == 3, ...
                   'glim_filter.mex is not on the path (build the target glim_filter_mex)');
  check_patterns();
  check_angles();
  check_refusals();
  check_stack();
end

% Every finite angle builds the pattern of its remainder modulo 180 degrees, bit for bit: huge
% ones (6e307 degrees is infinite in radians), half and full turns, -0. Each row: an angle and
% another of the same pattern; 92 and 0 differ, so the comparisons can fail.
function check_angles
  angles = [6e307, 92; -6e307, 88; realmax, -52; -realmax, 52; 1e300, 0; 180, 0; -180, 0; ...
            -0, 0; 360, 0; 370.25, 10.25; -349.75, 10.25; -170, 10; -135, 45];
  for shape = {{'line', 2, 9}, {'gabor', 5, 6, 11}}
    args = shape{1};
    glim_test_assert(~glim_test_same_bits(glim_filter(args{1}, 18, 23, 92, args{2:end}), ...
                                          glim_filter(args{1}, 18, 23, 0, args{2:end})), ...
                     '%s: 92 and 0 degrees give the same pattern', args{1});
    for i = 1:rows(angles)
      a = glim_filter(args{1}, 18, 23, angles(i, 1), args{2:end});
      b = glim_filter(args{1}, 18, 23, angles(i, 2), args{2:end});
      glim_test_assert(glim_test_same_bits(a, b), '%s: %.17g and %.17g degrees differ', ...
                       args{1}, angles(i, 1), angles(i, 2));
    end
    description = struct('kind', args{1}, 'angle', 6e307);
    via = glim_filters(18, 23, description);
    glim_test_assert(glim_test_same_bits(via, glim_filters(18, 23, ...
                                                           struct('kind', args{1}, 'angle', 92))), ...
                     '%s: glim_filters at 6e307 degrees is not the pattern at 92', args{1});
  end
end

function check_patterns
  M = 24;
  N = 17;
  pattern = [1, -2, 3; 4, 5, -6];
  psis = {glim_filter('dirac', M, N), glim_filter('line', M, N, 0, 1, 30), ...
          glim_filter('line', M, N, 35, 3, 9), glim_filter('gabor', M, N, 0, 8, 20, 12), ...
          glim_filter('pattern', M, N, pattern)};
  for i = 1:numel(psis)
    psi = psis{i};
    glim_test_assert(isa(psi, 'double') && isequal(size(psi), [M, N]), ...
                     'pattern %d: size %s', i, mat2str(size(psi)));
    glim_test_assert(abs(sum(psi(:) .^ 2) - 1) < 1e-14, 'pattern %d: sum of squares %.17g', ...
                     i, sum(psi(:) .^ 2));
    [~, peak] = max(psi(:));
    glim_test_assert(peak == 1, 'pattern %d: maximum at linear index %d, not 1', i, peak);
  end

  % Width 1 across, length 30 along a vertical line: almost all of it in column 1 (the
  % neighbouring columns hold 2^-4 of its amplitude); were width and length swapped, row 1
  % would hold it.
  line = psis{2};
  glim_test_assert(sum(line(:, 1) .^ 2) > 0.99, 'line: column 1 holds %.3g of the energy', ...
                   sum(line(:, 1) .^ 2));

  % Gabor at 0 degrees, period 8: cos(2 pi dx / 8) along row 1 (1-based column dx + 1).
  g = psis{4};
  glim_test_assert(g(1, 9) > 0 && g(1, 5) < 0 && abs(g(1, 3)) < 1e-15 * g(1, 1), ...
                   'gabor: row 1 is %s', mat2str(g(1, 1:9), 4));

  % A quarter turn on the transposed image is the transpose, up to the order in which the
  % normalising sum ran (at most M*N*eps relative).
  for shape = {{'line', 1, 30}, {'gabor', 6, 20, 12}}
    args = shape{1};
    horizontal = glim_filter(args{1}, N, M, 90, args{2:end});
    vertical = glim_filter(args{1}, M, N, 0, args{2:end});
    difference = abs(horizontal(:) - reshape(vertical.', [], 1));
    glim_test_assert(all(difference <= M * N * eps * abs(horizontal(:))), ...
                     '%s: 90 degrees vs transposed 0 degrees differ by up to %.3g', args{1}, ...
                     max(difference));
  end

  % The centre element (floor(h/2)+1, floor(w/2)+1) = (2, 2) of the 2 x 3 pattern lands at
  % (1, 1), the rest around it with wrap-around.
  expected = zeros(M, N);
  expected(1:2, 1:3) = pattern;
  expected = circshift(expected, [-1, -1]) / norm(pattern(:));
  got = psis{5};
  glim_test_assert(max(abs(got(:) - expected(:))) <= 1e-15, 'pattern placed as %s', ...
                   mat2str(got([M, 1, 2], [N, 1, 2]), 4));
end

function check_refusals
  cases = {
    {}, 'glim_filter:badInputCount', 'kind'
    {'line', 4, 4}, 'glim_filter:badInputCount', 'takes 6 inputs'
    {'gabor', 4, 4, 0, 1, 2, 3, 4}, 'glim_filter:badInputCount', 'takes 7 inputs'
    {'circle', 4, 4}, 'glim_filter:badKind', 'kind'
    {5, 4, 4}, 'glim_filter:badKind', 'character row vector'
    {['di'; 'ra'], 4, 4}, 'glim_filter:badKind', 'character row vector'
    {'dirac', int32(4), 4}, 'glim_filter:badType', 'class int32'
    {'dirac', 4, single(4)}, 'glim_filter:badType', '(''N'')'
    {'dirac', 4 + 1i, 4}, 'glim_filter:complexInput', '(''M'')'
    {'dirac', sparse(4), 4}, 'glim_filter:sparseInput', '(''M'')'
    {'dirac', [4, 4], 4}, 'glim_filter:notScalar', '2 elements'
    {'line', 4, 4, [], 1, 2}, 'glim_filter:notScalar', '(''angle'')'
    {'dirac', 2.5, 4}, 'glim_filter:badSize', '2.5'
    {'dirac', 4, 0}, 'glim_filter:badSize', '(''N'')'
    {'dirac', NaN, 4}, 'glim_filter:badSize', 'nan'
    {'dirac', 2^31, 4}, 'glim_filter:badSize', '2147483648'
    {'dirac', 65536, 32768}, 'glim_filter:badParameter', '2147483648'
    {'line', 8, 8, 0, -1, 5}, 'glim_filter:badParameter', 'width'
    {'line', 8, 8, NaN, 1, 5}, 'glim_filter:badParameter', 'angle'
    {'line', 8, 8, Inf, 1, 5}, 'glim_filter:badParameter', 'angle must be finite; it is inf'
    {'gabor', 8, 8, -Inf, 4, 1, 5}, 'glim_filter:badParameter', 'angle must be finite; it is -inf'
    {'gabor', 8, 8, NaN, 4, 1, 5}, 'glim_filter:badParameter', 'angle must be finite; it is nan'
    {'gabor', 8, 8, 0, 0, 1, 5}, 'glim_filter:badParameter', 'period'
    {'gabor', 8, 8, 0, 4, 1, Inf}, 'glim_filter:badParameter', 'length'
    {'pattern', 4, 4, ones(5, 2)}, 'glim_filter:badPattern', 'larger than the image'
    {'pattern', 4, 4, ones(2, 2, 2)}, 'glim_filter:badPattern', '3 dimensions'
    {'pattern', 4, 4, int8(ones(2))}, 'glim_filter:badType', 'class int8'
    {'pattern', 4, 4, zeros(2)}, 'glim_filter:badParameter', 'no non-zero value'
    {'pattern', 4, 4, [1, NaN]}, 'glim_filter:badParameter', 'finite'
  };
  for i = 1:size(cases, 1)
    [args, id, fragment] = cases{i, :};
    err = refusal(@() glim_filter(args{:}), sprintf('case %d', i));
    glim_test_assert(strcmp(err.identifier, id) && ~isempty(strfind(err.message, fragment)), ...
                     'case %d: %s "%s", expected %s with "%s"', i, err.identifier, ...
                     err.message, id, fragment);
  end
  err = [];
  try
    [a, b] = glim_filter('dirac', 2, 2);
  catch err
  end
  glim_test_assert(~isempty(err) && strcmp(err.identifier, 'glim_filter:tooManyOutputs'), ...
                   'two outputs were not refused');
end

function check_stack
  M = 20;
  N = 30;
  pattern = magic(3);
  d = struct('kind', {'line', 'dirac', 'gabor', 'pattern'}, 'angle', {[], [], 90, []}, ...
             'width', {2, [], 10, []}, 'length', {25, [], 40, []}, 'period', {[], [], 6, []}, ...
             'pattern', {[], [], [], pattern}, 'alpha', {0.5, 0.25, 2, 4}, ...
             'penalty', {[], 1, 3, 2});
  [filters, penaltyTypes, alphas] = glim_filters(M, N, d);
  expected = cat(3, glim_filter('line', M, N, 0, 2, 25), glim_filter('dirac', M, N), ...
                 glim_filter('gabor', M, N, 90, 6, 10, 40), glim_filter('pattern', M, N, pattern));
  glim_test_assert(isequal(filters, expected), 'the stack differs from the single filters');
  glim_test_assert(isequal(penaltyTypes, [2, 1, 3, 2]), 'penaltyTypes %s', mat2str(penaltyTypes));
  glim_test_assert(isequal(alphas, [0.5, 0.25, 2, 4]), 'alphas %s', mat2str(alphas));

  % A cell array of structs holding only their own fields describes the same stack.
  c = {struct('kind', 'line', 'width', 2, 'length', 25, 'alpha', 0.5), ...
       struct('kind', 'dirac', 'alpha', 0.25, 'penalty', 1), ...
       struct('kind', 'gabor', 'angle', 90, 'period', 6, 'width', 10, 'length', 40, ...
              'alpha', 2, 'penalty', 3), ...
       struct('kind', 'pattern', 'pattern', pattern, 'alpha', 4)};
  [f2, p2, a2] = glim_filters(M, N, c);
  glim_test_assert(isequal(f2, filters) && isequal(p2, penaltyTypes) && isequal(a2, alphas), ...
                   'the cell description gives a different stack');

  cases = {
    {}, 'glim_filters:noFilters', 'no filter'
    'line', 'glim_filters:badDescription', 'struct'
    struct('kind', 'pattern', 'alpha', 1), 'glim_filters:missingField', 'pattern'
    struct('kind', 'dirac', 'alpha', 1, 'width', 3), 'glim_filters:strayField', 'width'
    struct('kind', 'dirac', 'alpha', 1, 'lenght', 3), 'glim_filters:unknownField', 'lenght'
    struct('kind', 'disc', 'alpha', 1), 'glim_filters:badKind', 'kind'
    struct('kind', 'dirac', 'alpha', 1, 'penalty', 4), 'glim_filters:badPenalty', 'penalty'
    struct('kind', 'dirac', 'alpha', -1), 'glim_filters:badAlpha', 'alpha'
    {struct('kind', 'dirac', 'alpha', 1), ...
     struct('kind', 'line', 'width', -1, 'length', 3, 'alpha', 1)}, ...
        'glim_filter:badParameter', 'filter 2 (line)'
  };
  for i = 1:size(cases, 1)
    [description, id, fragment] = cases{i, :};
    err = refusal(@() glim_filters(M, N, description), sprintf('description case %d', i));
    glim_test_assert(strcmp(err.identifier, id) && ~isempty(strfind(err.message, fragment)), ...
                     'description case %d: %s "%s", expected %s with "%s"', i, ...
                     err.identifier, err.message, id, fragment);
  end
  check_defaults_filled_in(M, N);
  err = refusal(@() glim_filters(2.5, N, d), 'M = 2.5');
  glim_test_assert(strcmp(err.identifier, 'glim_filters:badSize'), 'M = 2.5: %s', err.identifier);
end

% A filter given with only its kind, or with empty fields, takes the kind's defaults, as the tool
% and Python fill them in.
function check_defaults_filled_in(M, N)
  d = glim_filter('defaults');
  bare = struct('kind', {'line', 'gabor', 'dirac'});
  empty = struct('kind', {'line', 'gabor', 'dirac'}, 'width', [], 'alpha', [], 'penalty', []);
  expected = cat(3, glim_filter('line', M, N, 0, d.lineWidth, d.lineLength), ...
                 glim_filter('gabor', M, N, 0, d.gaborPeriod, d.gaborWidth, d.gaborLength), ...
                 glim_filter('dirac', M, N));
  for description = {bare, empty}
    [f, p, a] = glim_filters(M, N, description{1});
    glim_test_assert(isequal(f, expected) && isequal(p, [2, 2, 2]) && ...
                     isequal(a, [d.lineAlpha, d.gaborAlpha, d.diracAlpha]), ...
                     'a description with only its kind is not given the defaults');
  end
  % The default set is a description glim_filters takes: its lines are the rows of d.lines.
  [f, p, a] = glim_filters(M, N, d.defaultFilters);
  glim_test_assert(size(f, 3) == rows(d.lines) + 1 && isequal(a(1:end-1), d.lines(:, 3)') && ...
                   a(end) == d.diracAlpha && all(p == d.penalty), 'the default set: %s', ...
                   mat2str(a));
end

function err = refusal(call, label)
  err = [];
  try
    call();
  catch err
  end
  glim_test_assert(~isempty(err), '%s: the call was accepted', label);
end
