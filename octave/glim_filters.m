function [filters, penaltyTypes, alphas] = glim_filters(M, N, description)
%GLIM_FILTERS  Filter stack, penalty types and weights for GLIM_c from a noise description.
%   [FILTERS, PENALTYTYPES, ALPHAS] = GLIM_FILTERS(M, N, DESCRIPTION) builds one M x N filter per
%   entry of DESCRIPTION with GLIM_FILTER and stacks them in the order given, ready to be passed
%   to GLIM_c together with PENALTYTYPES and ALPHAS.
%
%   Inputs
%     M, N         image size (positive integers)
%     DESCRIPTION  a struct array, or a cell array of structs, one element per filter, with fields
%                    kind     'dirac' (white noise), 'line' (straight stripes), 'gabor' (periodic
%                             stripes) or 'pattern' (a given noise pattern)
%                    angle    degrees, 0 = vertical, 90 = horizontal ('line', 'gabor'; default 0)
%                    width    full width at half maximum across, pixels ('line', 'gabor')
%                    length   full width at half maximum along, pixels ('line', 'gabor')
%                    period   pixels between stripes, across the orientation ('gabor')
%                    pattern  a matrix no larger than M x N whose centre element
%                             (floor(h/2)+1, floor(w/2)+1) is the origin ('pattern')
%                    alpha    positive weight of the filter's penalty
%                    penalty  1 absolute value, 2 quadratic (default), 3 bound
%                  A field that is missing or empty takes its default, that of
%                  glim_filter('defaults') for the kind (lineWidth, gaborPeriod, diracAlpha, ...;
%                  a pattern's alpha is lineAlpha), as the glim tool and Python fill in a
%                  description given with only its kind; only a pattern's matrix is required.
%                  Fields that do not belong to an element's kind must be missing or empty.
%                  'default' is the glim tool's fixed default set
%                  (glim_filter('defaults').defaultFilters); 'auto' is refused, since its
%                  filters are each image's own (see GLIM_MODEL).
%
%   Outputs
%     FILTERS       M x N x m double stack; each filter is centred at (1, 1) with wrap-around and
%                   has unit Euclidean norm
%     PENALTYTYPES  1 x m row of penalty codes
%     ALPHAS        1 x m row of weights
%
%   Example
%     d = struct('kind', {'line', 'dirac'}, 'angle', {0, []}, 'width', {1, []}, ...
%                'length', {30, []}, 'alpha', {1e-3, 1e-2});
%     [filters, penaltyTypes, alphas] = glim_filters(256, 256, d);
%
%   See also GLIM_FILTER, GLIM_DESTRIPE, GLIM_C.

  if nargin ~= 3
    error('glim_filters:badInputCount', 'glim_filters takes 3 inputs (M, N, description)');
  end
  M = imageSize(M, 'M');
  N = imageSize(N, 'N');
  entries = descriptionEntries(description);
  m = numel(entries);

  % Every entry is checked and built before the stack is allocated.
  built = cell(1, m);
  penaltyTypes = zeros(1, m);
  alphas = zeros(1, m);
  defaults = glim_filter('defaults');
  for i = 1:m
    [built{i}, penaltyTypes(i), alphas(i)] = buildOne(M, N, entries{i}, i, defaults);
  end
  filters = zeros(M, N, m);
  for i = 1:m
    filters(:, :, i) = built{i};
  end
end

function v = imageSize(v, name)
  if ~(isnumeric(v) && isreal(v) && isscalar(v) && isfinite(v) && v >= 1 && v == fix(v))
    error('glim_filters:badSize', '%s must be a positive integer scalar', name);
  end
  v = double(v);
end

% The description as a 1 x m cell of scalar structs.
function entries = descriptionEntries(description)
  if ischar(description) && strcmp(description, 'default')
    d = glim_filter('defaults');
    description = d.defaultFilters;
  elseif ischar(description) && strcmp(description, 'auto')
    error('glim_filters:badDescription', ['''auto'' filters are each image''s own: ' ...
          'glim_destripe estimates them, glim_model returns them']);
  end
  if isstruct(description)
    entries = num2cell(description(:)');
  elseif iscell(description) && all(cellfun(@(e) isstruct(e) && isscalar(e), description(:)'))
    entries = description(:)';
  else
    error('glim_filters:badDescription', ...
          'description must be a struct array or a cell array of scalar structs');
  end
  if isempty(entries)
    error('glim_filters:noFilters', 'description holds no filter');
  end
end

function [psi, penalty, alpha] = buildOne(M, N, e, i, d)
  known = {'kind', 'angle', 'width', 'length', 'period', 'pattern', 'alpha', 'penalty'};
  names = fieldnames(e);
  unknown = names(~ismember(names, known));
  if ~isempty(unknown)
    error('glim_filters:unknownField', 'filter %d: unknown field ''%s'' (fields: %s)', i, ...
          unknown{1}, strjoin(known, ', '));
  end

  kind = field(e, 'kind');
  if ~(ischar(kind) && size(kind, 1) == 1 && ...
       any(strcmp(kind, {'dirac', 'line', 'gabor', 'pattern'})))
    error('glim_filters:badKind', ...
          'filter %d: kind must be ''dirac'', ''line'', ''gabor'' or ''pattern''', i);
  end
  switch kind
    case {'line', 'gabor'}
      parameters = {'angle', 'width', 'length'};
      if strcmp(kind, 'gabor')
        parameters = {'angle', 'period', 'width', 'length'};
      end
    case 'pattern'
      parameters = {'pattern'};
    otherwise
      parameters = {};
  end
  stray = setdiff({'angle', 'width', 'length', 'period', 'pattern'}, parameters);
  for k = 1:numel(stray)
    if ~isempty(field(e, stray{k}))
      error('glim_filters:strayField', 'filter %d: a %s filter has no %s', i, kind, stray{k});
    end
  end

  % What the kind leaves out: glim_filter('defaults').<kind><Parameter>.
  prefix = kind;
  if strcmp(kind, 'pattern')
    prefix = 'line';
  end
  alpha = field(e, 'alpha');
  if isempty(alpha)
    alpha = d.([prefix, 'Alpha']);
  end
  if ~(isnumeric(alpha) && isreal(alpha) && isscalar(alpha) && isfinite(alpha) && alpha > 0)
    error('glim_filters:badAlpha', 'filter %d: alpha must be a positive finite scalar', i);
  end
  alpha = double(alpha);
  penalty = field(e, 'penalty');
  if isempty(penalty)
    penalty = d.penalty;
  end
  if ~(isnumeric(penalty) && isscalar(penalty) && any(penalty == [1, 2, 3]))
    error('glim_filters:badPenalty', 'filter %d: penalty must be 1, 2 or 3', i);
  end
  penalty = double(penalty);

  args = cell(1, numel(parameters));
  for k = 1:numel(parameters)
    v = field(e, parameters{k});
    if isempty(v) && strcmp(parameters{k}, 'angle')
      v = 0;
    elseif isempty(v) && ~strcmp(parameters{k}, 'pattern')
      name = parameters{k};
      v = d.([prefix, upper(name(1)), name(2:end)]);
    end
    if isempty(v)
      error('glim_filters:missingField', 'filter %d: a %s filter needs %s', i, kind, ...
            parameters{k});
    end
    if ~(isnumeric(v) || islogical(v)) || ~isreal(v)
      error('glim_filters:badParameter', 'filter %d: %s must be real and numeric', i, ...
            parameters{k});
    end
    args{k} = double(v);
  end
  try
    psi = glim_filter(kind, M, N, args{:});
  catch err
    if isempty(err.identifier)
      rethrow(err);
    end
    error(err.identifier, '%s', sprintf('filter %d (%s): %s', i, kind, err.message));
  end
end

% The value of a field, [] when it is missing.
function v = field(e, name)
  if isfield(e, name)
    v = e.(name);
  else
    v = [];
  end
end
