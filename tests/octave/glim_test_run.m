function [out, text] = glim_test_run(nout, args)
% Calls GLIM_c on the inputs in the cell ARGS with NOUT requested outputs. OUT is a cell with the
% outputs; for NOUT = 0 it holds the one value the call left in ans. TEXT is what the call printed.
  out = cell(1, max(nout, 1));
  if nout == 0
    text = evalc('GLIM_c(args{:});');
    glim_test_assert(exist('ans', 'var') == 1, 'a call without outputs left nothing in ans');
    out{1} = ans;
  else
    text = evalc('[out{1:nout}] = GLIM_c(args{:});');
  end
end
