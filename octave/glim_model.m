function descriptions = glim_model(image, options)
%GLIM_MODEL  The noise model GLIM_DESTRIPE estimates from an image under 'auto'.
%   DESCRIPTIONS = GLIM_MODEL(IMAGE) returns the filters of the noise model of IMAGE divided by
%   its robust intensity range, as a 1 x m cell array of the glim tool's filter descriptions
%   ('line:angle=...,alpha=...,penalty=...'), each one passable to the tool's --filter; 1 x 0
%   when no noise is found. GLIM_DESTRIPE(IMAGE) restores with exactly these filters.
%   DESCRIPTIONS = GLIM_MODEL(IMAGE, OPTIONS) divides by OPTIONS.scale instead when it is given
%   (the other fields of GLIM_DESTRIPE's options are checked and otherwise not used).
%
%   Refused as GLIM_DESTRIPE refuses: a bad IMAGE or option, NaN or Inf pixels, and an image
%   too small to estimate a model from (glim_destripe:... identifiers).
%
%   See also GLIM_DESTRIPE, GLIM_FILTERS.

  if nargin < 1 || nargin > 2
    error('glim_model:badInputCount', 'glim_model takes 1 or 2 inputs');
  end
  if nargin < 2 || isempty(options)
    options = struct();
  end
  try
    descriptions = glim_restore(image, 'model', options);
  catch err
    error(err.identifier, '%s', regexprep(err.message, '^glim_restore: ', '', 'once'));
  end
end
