function text = glim_test_bare_message(message)
% The module's own text of an error message. Octave's mexErrMsgIdAndTxt puts the function name and
% ": " in front, and its error machinery drops one final newline; both belong to the host and are
% taken off here, so the rest must match the module's text exactly.
  text = regexprep(message, '^GLIM_c: ', '', 'once');
  if ~isempty(text) && text(end) == "\n"
    text(end) = [];
  end
end
