function same = glim_test_same_bits(a, b)
% Whether A and B are real double arrays of one size holding the same bits element by element:
% stricter than isequal, since +0 and -0 differ and NaN equals itself.
  same = isa(a, 'double') && isa(b, 'double') && isreal(a) && isreal(b) && ...
         ~issparse(a) && ~issparse(b) && isequal(size(a), size(b)) && ...
         isequal(typecast(a(:), 'uint64'), typecast(b(:), 'uint64'));
end
