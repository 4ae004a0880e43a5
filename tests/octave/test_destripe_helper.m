function test_destripe_helper
% glim_destripe: the solve runs on image / s with the robust range s and comes back multiplied by
% s, so it reduces stripes on a 12-bit image, gives the same result for a scaled copy up to the
% factor, treats every accepted class alike, hands its options to GLIM_c, and refuses bad inputs.
  addpath(fullfile(fileparts(mfilename('fullpath')), '..', '..', 'octave'));
  glim_test_assert(exist('glim_filter') == 3, ...
                   'glim_filter.mex is not on the path (build the target glim_filter_mex)');
  [clean, noisy] = striped_image();
  check_restoration(clean, noisy);
  check_scale_independence(noisy);
  check_plumbing();
  check_largest_values(noisy);
  check_method(noisy);
  check_keep_white_noise(noisy);
  check_auto(noisy);
  check_missing_data(noisy);
  check_refusals();
end

% A 128 x 160 scene in 0 .. 4000 (shading, a bright disc, a dark block) with vertical stripes
% that are not made from glim's filters: a random offset per column (standard deviation 120),
% modulated slowly along the column, plus white noise of standard deviation 15; rounded to uint16.
function [clean, noisy] = striped_image()
  M = 128;
  N = 160;
  [c, r] = meshgrid(0:N-1, 0:M-1);
  clean = 800 + 1500 * (r / (M - 1)) + 600 * sin(2 * pi * c / N);
  clean(hypot(r - 45, c - 50) < 25) = 3600;
  clean(r >= 80 & r < 115 & c >= 90 & c < 140) = 300;
  randn('state', 7);
  rand('state', 7);
  offsets = 120 * randn(1, N);
  profile = 1 + 0.3 * sin(2 * pi * (r / M) * 1.5 + 2 * pi * rand(1, N));
  stripes = profile .* repmat(offsets, M, 1);
  noisy = uint16(round(min(max(clean + stripes + 15 * randn(M, N), 0), 4000)));
end

function [restored, info] = quiet(varargin)
  evalc('[restored, info] = glim_destripe(varargin{:});');
end

function check_restoration(clean, noisy)
  d = struct('kind', {'line', 'dirac'}, 'angle', {0, []}, 'width', {1, []}, ...
             'length', {30, []}, 'alpha', {300, 300});
  [restored, info] = quiet(noisy, d);
  glim_test_assert(isa(restored, 'uint16') && isequal(size(restored), size(noisy)), ...
                   'restored is %s %s', class(restored), mat2str(size(restored)));
  psnr = @(x) 10 * log10(4000 ^ 2 / mean((double(x(:)) - clean(:)) .^ 2));
  before = psnr(noisy);
  after = psnr(restored);
  printf('PSNR %.2f dB -> %.2f dB (scale %g, %d iterations)\n', before, after, info.scale, ...
         info.lastIteration);
  % Measured: 30.82 dB -> 41.84 dB, a gain of 11.0 dB (uint16 out, rounded).
  glim_test_assert(after >= before + 8, 'PSNR %.2f dB -> %.2f dB: gain below 8 dB', before, after);
end

% Multiplying the integer image by 10 multiplies s by 10 exactly, so image / s is the same to the
% bit and only the final product with s rounds differently.
function check_scale_independence(noisy)
  [r1, info1] = quiet(noisy, 'default', struct('class', 'double'));
  [r10, info10] = quiet(double(noisy) * 10, 'default');
  glim_test_assert(info10.scale == 10 * info1.scale, 'scales %.17g and %.17g', info1.scale, ...
                   info10.scale);
  glim_test_assert(isequal(info10.gapHistory, info1.gapHistory) && ...
                   info10.lastIteration == info1.lastIteration, 'the scaled solve differs');
  err = max(abs(r10(:) - 10 * r1(:))) / max(abs(10 * r1(:)));
  glim_test_assert(err <= 1e-9, 'scaled copy: relative difference %.3g', err);
end

function check_plumbing
  % Nearest rank on the 1000 values 0 .. 999: entries round(0.999) + 1 = 2 and
  % round(998.001) + 1 = 999 of the sorted values, 1 and 998, so s = 997.
  [~, info] = quiet(uint16(reshape(0:999, 40, 25)), 'default', struct('maxIterations', 1));
  glim_test_assert(info.scale == 997, 'scale of 0 .. 999 is %.17g, expected 997', info.scale);
  [~, info] = quiet(7 * ones(12, 9), 'default', struct('maxIterations', 1));
  glim_test_assert(info.scale == 1, 'scale of a flat image is %.17g, expected 1', info.scale);

  % The result is GLIM_c on image / s, multiplied by s, with the options in their places.
  randn('state', 3);
  img = round(100 + 40 * randn(32, 40) + 60 * repmat(randn(1, 40), 32, 1));
  img = min(max(img, 0), 255);
  d = {struct('kind', 'line', 'angle', 0, 'width', 2, 'length', 20, 'alpha', 50), ...
       struct('kind', 'dirac', 'alpha', 80, 'penalty', 1)};
  options = struct('epsilon', 0.05, 'maxIterations', 21, 'precision', 0, 'bound', 0.5);
  [restored, info] = quiet(img, d, options);
  s = info.scale;
  [filters, penaltyTypes, alphas] = glim_filters(32, 40, d);
  [expected, gapH] = evalc_glim(img / s, 0.05, penaltyTypes, filters, alphas, 21, 0, 0.5);
  glim_test_assert(isequal(restored, expected * s) && ...
                   isequal(info.gapHistory, gapH(info.evaluated + 1)(:)'), ...
                   'glim_destripe differs from GLIM_c on image / s');
  % Budget 21: iterations 1 .. 20, evaluated at 0, 10 and 20; precision 0 never stops early.
  glim_test_assert(isequal(info.evaluated, [0, 10, 20]) && info.lastIteration == 20, ...
                   'evaluated %s, last iteration %d', mat2str(info.evaluated), info.lastIteration);

  % Every class comes back in its class: its double values restored, then converted (integers
  % rounded half away from zero and clipped), or as doubles when options.class says so.
  for type = {'uint8', 'int8', 'uint16', 'int16', 'uint32', 'int32', 'single'}
    input = cast(img - 100, type{1});
    reference = quiet(double(input), d, options);
    r = quiet(input, d, options);
    glim_test_assert(isa(r, type{1}) && isequal(r, cast(reference, type{1})), ...
                     '%s input: not the conversion of its double restoration', type{1});
    asDouble = quiet(input, d, setfield(options, 'class', 'double'));
    glim_test_assert(isa(asDouble, 'double') && isequal(asDouble, reference), ...
                     '%s input with class double differs from its double restoration', type{1});
  end
end

function [restored, gapH] = evalc_glim(varargin)
  evalc('[restored, gapH] = GLIM_c(varargin{:});');
end

% Within +-1.9 * 2^1023 the robust range overflows; realmax stands for it, and the restoration
% stays finite.
function check_largest_values(noisy)
  u = double(noisy);
  u = (u - mean(u(:))) / max(abs(u(:) - mean(u(:)))) * 1.9 * 2 ^ 1023;
  v = sort(u(:));
  n = numel(v);
  glim_test_assert(isinf(v(round(0.999 * (n - 1)) + 1) - v(round(0.001 * (n - 1)) + 1)), ...
                   'the percentiles of the test image do not overflow');
  [restored, info] = quiet(u, 'default', struct('maxIterations', 21));
  glim_test_assert(info.scale == realmax, 'scale %.17g, expected realmax', info.scale);
  glim_test_assert(all(isfinite(restored(:))) && any(restored(:) ~= u(:)), ...
                   'the restoration is not finite, or changed nothing');
end

% options.method reaches the restoration, and info says what solved the image: the default
% filters in the image alone, unless asked otherwise or the fields exceed the bound; a slice
% that falls back is the scheme on the fields, bit for bit.
function check_method(noisy)
  img = noisy(1:48, 1:40);
  cases = {
    struct(), 'fourier', false
    struct('method', 'fourier'), 'fourier', false
    struct('method', 'primal-dual'), 'primal-dual', false
    struct('bound', 1e-4), 'primal-dual', true
  };
  for i = 1:size(cases, 1)
    [options, method, fellBack] = cases{i, :};
    options.maxIterations = 41;
    [restored, info] = quiet(img, 'default', options);
    glim_test_assert(strcmp(info.method, method) && info.fellBack == fellBack, ...
                     'case %d: method %s, fellBack %d', i, info.method, info.fellBack);
    if fellBack
      glim_test_assert(strncmp(info.console, 'image: the fields exceed the bound (', 36), ...
                       'case %d: console %s', i, info.console);
      options.method = 'primal-dual';
      glim_test_assert(isequal(restored, quiet(img, 'default', options)), ...
                       'case %d: the fallback differs from primal-dual', i);
    end
  end
  err = [];
  try
    evalc(['glim_destripe(img, ''default'', ' ...
           'struct(''method'', ''fourier'', ''engine'', ''reference''));']);
  catch err
  end
  glim_test_assert(~isempty(err) && strcmp(err.message, ['options.method fourier needs the ' ...
                   'fast engine and every penalty quadratic or absolute on a full-length line; ' ...
                   'options.engine is reference']), ...
                   'message: %s', error_name(err));
end

% options.keepWhiteNoise, false by default, leaves the dirac's component in RESTORED and says
% so in info.whiteNoiseKept; filters without a dirac restore as without it.
function check_keep_white_noise(noisy)
  d = glim_filter('defaults');
  glim_test_assert(islogical(d.keepWhiteNoise) && ~d.keepWhiteNoise, 'defaults: keepWhiteNoise');
  img = noisy(1:48, 1:40);
  keep = struct('maxIterations', 41, 'keepWhiteNoise', true);
  [kept, info] = quiet(img, 'default', keep);
  [whole, wholeInfo] = quiet(img, 'default', struct('maxIterations', 41));
  glim_test_assert(info.whiteNoiseKept == 1 && wholeInfo.whiteNoiseKept == 0, ...
                   'whiteNoiseKept %d and %d', info.whiteNoiseKept, wholeInfo.whiteNoiseKept);
  glim_test_assert(~isequal(kept, whole), 'keepWhiteNoise changed nothing');
  line = struct('kind', 'line', 'angle', 0);
  [lines, info] = quiet(img, line, keep);
  glim_test_assert(isequal(lines, quiet(img, line, struct('maxIterations', 41))) && ...
                   info.whiteNoiseKept == 0, 'a line alone differs with keepWhiteNoise');
end

% 'auto' is the default: the filters of glim_model's descriptions, kept in info.model; the fixed
% set keeps [] there, and a stack of 'auto' filters is refused.
function check_auto(noisy)
  d = glim_filter('defaults');
  glim_test_assert(strcmp(d.filters, 'auto') && d.modelSlices == 1, 'defaults: %s', d.filters);
  options = struct('maxIterations', 30);
  [byDefault, info] = quiet(noisy, [], options);
  model = glim_model(noisy);
  glim_test_assert(iscell(model) && all(cellfun(@ischar, model)) && ...
                   isequal(info.model, model), 'info.model is not glim_model''s');
  glim_test_assert(isequal(byDefault, quiet(noisy, 'auto', options)), '''auto'' differs');
  [~, fixed] = quiet(noisy, 'default', options);
  glim_test_assert(isequal(fixed.model, []), 'the fixed set has a model');
  glim_test_assert(isequal(glim_model(noisy, struct('scale', 500)), ...
                           glim_model(double(noisy) / 500, struct('scale', 1))), ...
                   'glim_model does not divide by the scale');
  err = [];
  try
    glim_filters(8, 8, 'auto');
  catch err
  end
  glim_test_assert(~isempty(err) && strcmp(err.identifier, 'glim_filters:badDescription'), ...
                   'glim_filters(''auto''): %s', error_name(err));
end

% A mask's zero pixels and the nodata value's pixels come back as they were, whatever lies under
% a mask does not reach the rest, and the rest is restored.
function check_missing_data(noisy)
  hole = false(size(noisy));
  hole(30:60, 40:90) = true;
  marked = noisy;
  marked(hole) = 0;
  tenth = single(noisy);
  tenth(hole) = 0.1;
  cases = {
    'mask, fixed filters', noisy, {'default', [], 'mask', ~hole}
    'numeric mask, auto', single(noisy), {'mask', double(~hole) * 3}
    'nodata, auto', marked, {'auto', struct('maxIterations', 50), 'nodata', 0}
    'nodata, single', tenth, {'default', [], 'nodata', 0.1}
  };
  for i = 1:size(cases, 1)
    [label, img, args] = cases{i, :};
    restored = quiet(img, args{:});
    glim_test_assert(isequal(class(restored), class(img)) && isequal(restored(hole), img(hole)), ...
                     '%s: the missing pixels changed', label);
    glim_test_assert(any(restored(~hole) ~= img(~hole)), '%s: nothing restored', label);
    if ~strcmp(args{end - 1}, 'nodata')
      other = img;
      other(hole) = 4000;
      again = quiet(other, args{:});
      glim_test_assert(isequal(again(~hole), restored(~hole)), ...
                       '%s: the pixels under the mask reached the rest', label);
    end
  end
end

function check_refusals
  img = magic(8);
  infinite = img;
  infinite(3, 4) = Inf;
  withInf = img;
  withInf(5) = -Inf;
  % 1000 zeros, 998 values 1e-300 and two of 1e10: the robust range is 1e-300.
  outliers = [zeros(1, 1000), 1e-300 * ones(1, 998), 1e10, 1e10];
  outliers = reshape(outliers, 40, 50);
  cases = {
    {infinite}, 'glim_destripe:nonFinite'
    {single(withInf)}, 'glim_destripe:nonFinite'
    {img, [], struct('bound', Inf)}, 'glim_destripe:badOption'
    {img, [], struct('arithmetic', 'half')}, 'glim_destripe:badOption'
    {outliers}, 'glim_destripe:overflow'
    {img, struct('kind', 'dirac', 'alpha', 1e30), struct('epsilon', 1e308, 'method', 'primal-dual')}, ...
        'glim_destripe:overflow'
    {logical(img)}, 'glim_destripe:badImage'
    {int64(img)}, 'glim_destripe:badImage'
    {img + 1i}, 'glim_destripe:badImage'
    {ones(4, 4, 2)}, 'glim_destripe:badImage'
    {zeros(0, 3)}, 'glim_destripe:badImage'
    {img, [], struct('maxIterations', 0)}, 'glim_destripe:badOption'
    {img, [], struct('maxIterations', 2 ^ 31)}, 'glim_destripe:badOption'
    {img, [], struct('class', 'int64')}, 'glim_destripe:badOption'
    {img, [], struct('engine', 'quick')}, 'glim_destripe:badOption'
    {img, [], struct('method', 'fast')}, 'glim_destripe:badOption'
    {img, struct('kind', {'line', 'dirac'}, 'penalty', {2, 1}), struct('method', 'fourier')}, ...
        'glim_destripe:badOption'
    {img, [], struct('method', 'fourier', 'engine', 'reference')}, 'glim_destripe:badOption'
    {img, [], struct('epsilon', -1)}, 'glim_destripe:badOption'
    {img, [], struct('bound', NaN)}, 'glim_destripe:badOption'
    {img, [], struct('iterations', 5)}, 'glim_destripe:badOption'
    {img, [], 5}, 'glim_destripe:badOption'
    {img, struct('kind', 'dirac', 'alpha', -1)}, 'glim_filters:badAlpha'
    {img(1:5, 1:6)}, 'glim:modelTooSmall'
    {img, 'default', [], 'mask', true(8, 7)}, 'glim_destripe:badMask'
    {img, 'mask', true(8, 8, 2)}, 'glim_destripe:badMask'
    {img, 'mask', {true}}, 'glim_destripe:badMask'
    {uint16(img), 'nodata', 1.5}, 'glim_destripe:badNodata'
    {uint8(img), 'nodata', -1}, 'glim_destripe:badNodata'
    {img, 'nodata', [1, 2]}, 'glim_destripe:badNodata'
    {img, 'mask'}, 'glim_destripe:badInputCount'
    {img, [], [], [], 'nodata', 0}, 'glim_destripe:badInputCount'
  };
  for i = 1:size(cases, 1)
    [args, id] = cases{i, :};
    err = [];
    try
      evalc('glim_destripe(args{:});');
    catch err
    end
    glim_test_assert(~isempty(err) && strcmp(err.identifier, id), 'case %d: %s, expected %s', ...
                     i, error_name(err), id);
    if i == 1
      glim_test_assert(strcmp(err.message, ...
                              'image holds a value that is not finite (NaN or infinity)'), ...
                       'message: %s', err.message);
    end
  end
end

function id = error_name(err)
  id = 'accepted';
  if ~isempty(err)
    id = err.identifier;
  end
end
