function [err, text] = glim_test_refusal(nout, args, label)
% Calls GLIM_c like glim_test_run and returns the error it raised, with whatever it printed before
% raising it; fails the test, naming LABEL, when the call is accepted.
  err = [];
  out = cell(1, max(nout, 1));
  if nout == 0
    text = evalc('try, GLIM_c(args{:}); catch caught, err = caught; end');
  else
    text = evalc('try, [out{1:nout}] = GLIM_c(args{:}); catch caught, err = caught; end');
  end
  glim_test_assert(~isempty(err), '%s: the call was accepted', label);
end
