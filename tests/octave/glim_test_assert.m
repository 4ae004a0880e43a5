function glim_test_assert(condition, format, varargin)
% Fails the calling test with the formatted message unless CONDITION holds.
  if ~condition
    error('glim:test', format, varargin{:});
  end
end
