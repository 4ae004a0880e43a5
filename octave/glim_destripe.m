function [restored, info] = glim_destripe(image, varargin)
%GLIM_DESTRIPE  Remove stripes and other stationary noise from a grey-level image.
%   RESTORED = GLIM_DESTRIPE(IMAGE) removes the noise of the model estimated from IMAGE itself
%   ('auto', the default) with the default options.
%   RESTORED = GLIM_DESTRIPE(IMAGE, DESCRIPTION) describes the noise by the filters of
%   DESCRIPTION (see GLIM_FILTERS; 'default' the fixed set of vertical lines and a dirac);
%   [] or 'auto' keeps the default.
%   RESTORED = GLIM_DESTRIPE(IMAGE, DESCRIPTION, OPTIONS) sets solver options.
%   RESTORED = GLIM_DESTRIPE(..., 'mask', MASK, 'nodata', VALUE) leaves missing data out: the
%   pixels where MASK is zero, those equal to VALUE, and NaN pixels of a single or double IMAGE.
%   [RESTORED, INFO] = GLIM_DESTRIPE(...) also returns what the solve reported.
%
%   The restoration is the one the glim tool and Python's glim.destripe run (the MEX function
%   glim_restore): the solve works on IMAGE / s, where s is the robust intensity range of the
%   image - its 99.9th minus its 0.1th percentile (nearest rank over the sorted finite values),
%   or 1 when that is 0, realmax when it overflows - and RESTORED is the result multiplied back
%   by s, so alpha, epsilon and bound mean the same whatever the bit depth or exposure. The same
%   image and options give the same output bytes in all three.
%
%   Missing pixels do not count in the image term, are filled smoothly from the data around
%   them for the scale, the noise model and the solve, and come back exactly as they were; an
%   image without data comes back as it is.
%
%   Refused: an IMAGE holding Inf (glim_destripe:nonFinite), a restoration whose scaled image,
%   solve or result is not finite (glim_destripe:overflow), a MASK not of the size of IMAGE
%   (glim_destripe:badMask) and a VALUE an integer IMAGE cannot hold (glim_destripe:badNodata).
%
%   Inputs
%     IMAGE        M x N real image of class uint8, int8, uint16, int16, uint32, int32, single
%                  or double
%     DESCRIPTION  'auto' (default, glim_filter('defaults').filters): the filters of the noise
%                  model estimated from IMAGE divided by its scale (GLIM_MODEL returns them); an
%                  image without noise found comes back as it is. Or a struct array or cell
%                  array of structs, as for GLIM_FILTERS (fields that are missing or empty take
%                  their defaults), or 'default': vertical lines of three lengths and a dirac,
%                  all with the quadratic penalty
%     OPTIONS      struct with any of the fields (missing or empty: the default of
%                  glim_filter('defaults'))
%                    epsilon        Huber parameter, scaled units; 0 = total variation
%                    maxIterations  iteration budget, 1 to 2^31 - 1; at most maxIterations - 1
%                                   iterations
%                    precision      stop when the duality gap is below precision times its
%                                   initial value (tested every 10 iterations)
%                    bound          bound on every coefficient, scaled units (finite, > 0)
%                    scale          'auto' (the robust range) or the intensity that counts as 1
%                    engine         'fast' or 'reference'
%                    method         'auto' (the solve in the image alone where every penalty is
%                                   quadratic, or absolute on a full-length line - a filter
%                                   constant down its columns or along its rows - and the
%                                   engine fast, else on the fields),
%                                   'fourier' (refused where it does not apply) or
%                                   'primal-dual' (on the fields)
%                    arithmetic     'single' (default) or 'double': the arithmetic of the solve
%                                   in the image alone (the scheme on the fields is always double)
%                    threads        threads of the solve
%                    keepWhiteNoise false (default) or true: remove the stripes only, the
%                                   white noise (the components of the dirac filters) left
%                                   in RESTORED as it was; filters without a dirac restore
%                                   as without it
%                    class          the class of RESTORED (default: the class of IMAGE)
%     MASK         logical or numeric M x N array: non-zero pixels are data, zero ones missing
%     VALUE        real scalar: the pixels equal to it are missing, compared with the samples
%                  of IMAGE (a single IMAGE's nearest single; for an integer IMAGE it must be
%                  one of its class's values)
%
%   Outputs
%     RESTORED  M x N image in the intensity units of IMAGE, of the class of IMAGE (or
%               options.class): integers rounded half away from zero and clipped to the class's
%               range
%     INFO      struct with the fields
%                 scale          s
%                 lastIteration  the last iteration run
%                 converged      whether the gap test stopped the solve
%                 evaluated      the iterations evaluated, 0, 10, 20, ...
%                 gapHistory, primalHistory, dualHistory  the values at those (scaled units)
%                 console        the solve's console text (also printed)
%                 method         what solved IMAGE: 'fourier' (in the image alone) or
%                                'primal-dual' (on the fields)
%                 fellBack       whether the fields the solve in the image alone recovered
%                                exceeded the bound, so IMAGE was solved on the fields
%                 model          under 'auto', the model's descriptions as a 1 x m cell
%                                array of the glim tool's texts (1 x 0 when no noise was
%                                found: method 'none', nothing solved); [] otherwise
%                 whiteNoiseKept the white-noise (dirac) components keepWhiteNoise left in
%                                RESTORED; 0 without it
%
%   Example
%     img = imread('striped.tif');
%     restored = glim_destripe(img);
%     % Horizontal periodic stripes 8 pixels apart, and white noise:
%     d = struct('kind', {'gabor', 'dirac'}, 'angle', {90, []}, 'period', {8, []}, ...
%                'width', {32, []}, 'length', {64, []}, 'alpha', {30, 100});
%     [restored, info] = glim_destripe(img, d, struct('maxIterations', 500));
%     % A scan whose missing pixels hold -9999, and a slice with a mask of the tissue:
%     restored = glim_destripe(scan, 'auto', [], 'nodata', -9999);
%     restored = glim_destripe(slice, 'mask', tissue);
%
%   See also GLIM_MODEL, GLIM_FILTERS, GLIM_FILTER, GLIM_C.

  named = find(cellfun(@(a) ischar(a) && any(strcmp(a, {'mask', 'nodata'})), varargin), 1);
  if isempty(named)
    named = numel(varargin) + 1;
  end
  pairs = varargin(named:end);
  if nargin < 1 || named > 3 || mod(numel(pairs), 2) ~= 0
    error('glim_destripe:badInputCount', ...
          'glim_destripe takes 1 to 3 inputs, then ''mask'' and ''nodata'' name-value pairs');
  end
  if ~((isnumeric(image) || islogical(image)) && ndims(image) == 2 && ~isempty(image))
    error('glim_destripe:badImage', ['image must be a non-empty real 2-D matrix of class ' ...
          'uint8, int8, uint16, int16, uint32, int32, single or double']);
  end
  description = [];
  options = [];
  if named > 1
    description = varargin{1};
  end
  if named > 2
    options = varargin{2};
  end
  if isempty(description)
    d = glim_filter('defaults');
    description = d.filters;
  end
  if isempty(options)
    options = struct();
  end
  for k = 1:2:numel(pairs)
    if ~(ischar(pairs{k}) && any(strcmp(pairs{k}, {'mask', 'nodata'})))
      error('glim_destripe:badInputCount', ...
            'glim_destripe takes 1 to 3 inputs, then ''mask'' and ''nodata'' name-value pairs');
    end
    if isstruct(options) && isscalar(options)
      options.(pairs{k}) = pairs{k + 1};
    end
  end
  auto = ischar(description) && strcmp(description, 'auto');
  if ~auto
    [M, N] = size(image);
    [filters, penaltyTypes, alphas] = glim_filters(M, N, description);
  end
  try
    if auto
      [restored, info] = glim_restore(image, 'auto', options);
    else
      [restored, info] = glim_restore(image, filters, penaltyTypes, alphas, options);
    end
  catch err
    % The refusal is glim_destripe's: without the name of the MEX function Octave puts in front.
    error(err.identifier, '%s', regexprep(err.message, '^glim_restore: ', '', 'once'));
  end
end
