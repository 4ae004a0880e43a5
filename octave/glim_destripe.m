function [restored, info] = glim_destripe(image, description, options)
%GLIM_DESTRIPE  Remove stripes and other stationary noise from a grey-level image.
%   RESTORED = GLIM_DESTRIPE(IMAGE) removes vertical stripes and white noise with the default
%   filters and options.
%   RESTORED = GLIM_DESTRIPE(IMAGE, DESCRIPTION) describes the noise by the filters of
%   DESCRIPTION (see GLIM_FILTERS); [] keeps the default.
%   RESTORED = GLIM_DESTRIPE(IMAGE, DESCRIPTION, OPTIONS) sets solver options.
%   [RESTORED, INFO] = GLIM_DESTRIPE(...) also returns what the solve reported.
%
%   The solve runs on IMAGE / s, where s is the robust intensity range of the image: its 99.9th
%   minus its 0.1th percentile (nearest rank over the sorted finite values: entries
%   round(0.001*(n-1))+1 and round(0.999*(n-1))+1), or 1 when that is 0 (realmax when it
%   overflows). RESTORED is the result multiplied back by s, so alpha, epsilon and bound mean the
%   same whatever the bit depth or exposure, and scaling the image scales the result.
%
%   Refused: an IMAGE holding NaN or Inf (glim_destripe:nonFinite), and a restoration whose
%   scaled image, solve or result is not finite (glim_destripe:overflow).
%
%   Inputs
%     IMAGE        M x N real image of class uint8, uint16, single or double
%     DESCRIPTION  struct array or cell array of structs, as for GLIM_FILTERS. Default: the glim
%                  tool's - vertical lines of three lengths and a dirac, all with the quadratic
%                  penalty 2, with the widths, lengths and weights of glim_filter('defaults')
%     OPTIONS      struct with any of the fields (defaults in brackets)
%                    epsilon        Huber parameter, scaled units; 0 = total variation
%                    maxIterations  iteration budget; at most maxIterations - 1 iterations
%                    precision      stop when the duality gap is below precision times its
%                                   initial value (tested every 10 iterations)
%                    bound          bound on every coefficient, scaled units
%                  Their defaults are those of glim_filter('defaults').
%
%   Outputs
%     RESTORED  M x N double image, in the intensity units of IMAGE
%     INFO      struct with the fields
%                 gapHistory, primalHistory, dualHistory  GLIM_c's histories (scaled units;
%                          entry k+1 belongs to iteration k = 0, 1, 10, 20, ...)
%                 lambdas     M x N x m coefficient fields of the solve on IMAGE / s
%                 scale       s
%                 iterations  the last iteration whose entry in gapHistory is non-zero (0-based)
%
%   Example
%     img = imread('striped.tif');
%     restored = glim_destripe(img);
%     % Horizontal periodic stripes 8 pixels apart, and white noise:
%     d = struct('kind', {'gabor', 'dirac'}, 'angle', {90, []}, 'period', {8, []}, ...
%                'width', {32, []}, 'length', {64, []}, 'alpha', {30, 100});
%     [restored, info] = glim_destripe(img, d, struct('maxIterations', 500));
%
%   See also GLIM_FILTERS, GLIM_FILTER, GLIM_C.

  % The defaults the glim tool uses too, in units of the robust range s.
  d = glim_filter('defaults');
  DEFAULT_EPSILON = d.epsilon;
  DEFAULT_MAX_ITERATIONS = d.maxIterations;
  DEFAULT_PRECISION = d.precision;
  DEFAULT_BOUND = d.bound;
  DEFAULT_LINES = d.lines;          % one row per vertical line: width, length, alpha
  DEFAULT_DIRAC_ALPHA = d.diracAlpha;
  DEFAULT_PENALTY = 2;

  if nargin < 1 || nargin > 3
    error('glim_destripe:badInputCount', 'glim_destripe takes 1 to 3 inputs');
  end
  if ~(any(strcmp(class(image), {'uint8', 'uint16', 'single', 'double'})) && isreal(image) && ...
       ~issparse(image) && ndims(image) == 2 && ~isempty(image))
    error('glim_destripe:badImage', ...
          'image must be a non-empty real 2-D uint8, uint16, single or double matrix');
  end
  if nargin < 2 || isempty(description)
    k = rows(DEFAULT_LINES);
    description = struct('kind', [repmat({'line'}, 1, k), {'dirac'}], ...
                         'angle', [repmat({0}, 1, k), {[]}], ...
                         'width', [num2cell(DEFAULT_LINES(:, 1)'), {[]}], ...
                         'length', [num2cell(DEFAULT_LINES(:, 2)'), {[]}], ...
                         'alpha', [num2cell(DEFAULT_LINES(:, 3)'), {DEFAULT_DIRAC_ALPHA}], ...
                         'penalty', repmat({DEFAULT_PENALTY}, 1, k + 1));
  end
  if nargin < 3 || isempty(options)
    options = struct();
  end
  epsilon = option(options, 'epsilon', DEFAULT_EPSILON, @(v) isfinite(v) && v >= 0, ...
                   'a finite number >= 0');
  maxIterations = option(options, 'maxIterations', DEFAULT_MAX_ITERATIONS, ...
                         @(v) isfinite(v) && v >= 1 && v == fix(v), 'an integer >= 1');
  precision = option(options, 'precision', DEFAULT_PRECISION, @(v) isfinite(v) && v >= 0, ...
                     'a finite number >= 0');
  bound = option(options, 'bound', DEFAULT_BOUND, @(v) isfinite(v) && v > 0, ...
                 'a positive finite number');
  names = fieldnames(options);
  unknown = names(~ismember(names, {'epsilon', 'maxIterations', 'precision', 'bound'}));
  if ~isempty(unknown)
    error('glim_destripe:badOption', ...
          'unknown option ''%s'' (epsilon, maxIterations, precision, bound)', unknown{1});
  end

  % GLIM_c passes NaN through; here one would spread over the whole image.
  u0 = double(image);
  if ~all(isfinite(u0(:)))
    error('glim_destripe:nonFinite', 'image holds a value that is not finite (NaN or infinity)');
  end
  s = robustRange(u0);
  [M, N] = size(u0);
  [filters, penaltyTypes, alphas] = glim_filters(M, N, description);
  u = u0 / s;
  if ~all(isfinite(u(:)))
    error('glim_destripe:overflow', ...
          'image: a value divided by the scale %g overflows; a larger scale is needed', s);
  end
  [scaled, gapHistory, primalHistory, dualHistory, lambdas] = GLIM_c(u, epsilon, ...
      penaltyTypes, filters, alphas, maxIterations, precision, bound);
  if ~all(isfinite([scaled(:); gapHistory(:); primalHistory(:); dualHistory(:)]))
    error('glim_destripe:overflow', ['image: the solve overflowed (its restored image or its ' ...
          'duality gap is not finite); the scaled image or the parameters are too large']);
  end
  restored = scaled * s;
  if ~all(isfinite(restored(:)))
    error('glim_destripe:overflow', ...
          'image: a restored value times the scale %g is beyond the range of double', s);
  end

  if nargout > 1
    last = find(gapHistory ~= 0, 1, 'last');
    if isempty(last)
      last = 1;
    end
    info = struct('gapHistory', gapHistory, 'primalHistory', primalHistory, ...
                  'dualHistory', dualHistory, 'lambdas', lambdas, 'scale', s, ...
                  'iterations', last - 1);
  end
end

% The 99.9th minus the 0.1th percentile of the finite values (nearest rank), or 1 when that is 0
% or no value is finite; realmax when the difference overflows (values near +-1e308), so that
% every value divided by it lies within [-1, 1].
function s = robustRange(u)
  v = sort(u(isfinite(u)));
  n = numel(v);
  s = 1;
  if n > 0
    range = min(v(round(0.999 * (n - 1)) + 1) - v(round(0.001 * (n - 1)) + 1), realmax);
    if range > 0
      s = range;
    end
  end
end

function v = option(options, name, default, valid, expected)
  if ~isstruct(options) || ~isscalar(options)
    error('glim_destripe:badOption', 'options must be a scalar struct');
  end
  if ~isfield(options, name) || isempty(options.(name))
    v = default;
    return;
  end
  v = options.(name);
  if ~(isnumeric(v) && isreal(v) && isscalar(v) && valid(double(v)))
    error('glim_destripe:badOption', 'options.%s must be %s', name, expected);
  end
  v = double(v);
end
