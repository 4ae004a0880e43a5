function test_memory_limits
% GLIM_c in a session with 4 GB of data left to take (ctest runs this script under prlimit
% --data): a budget of 2^31 - 1 whose histories are outputs (17 GB each) is refused with
% GLIM_c:outOfMemory, a message saying how much is needed and how much is available, before it
% prints or creates anything; without history outputs the same budget takes no storage and the
% call runs to its stop at iteration 10. The valid call returns afterwards what it returned before.
% glim_filter refuses a filter whose storage cannot be had the same way (glim_filter:outOfMemory),
% and glim_restore (under glim_destripe) an image whose restoration's storage cannot be had under
% its own prefix (glim_destripe:outOfMemory).
  args = glim_test_gateway_case(25, 1e-12);
  [reference, referenceText] = glim_test_run(6, args);
  huge = args;
  huge{6} = 2^31 - 1;
  huge{7} = 0.9;
  for nout = 2:6
    label = sprintf('budget 2^31 - 1, %d outputs', nout);
    [err, text] = glim_test_refusal(nout, huge, label);
    glim_test_assert(strcmp(err.identifier, 'GLIM_c:outOfMemory'), '%s: identifier "%s" (%s)', ...
                     label, err.identifier, err.message);
    glim_test_assert(~isempty(regexp(err.message, 'needs [0-9.]+ GB of memory; [0-9.]+ .B are available', 'once')), ...
                     '%s: message "%s"', label, err.message);
    glim_test_assert(isempty(text), '%s: printed "%s" before refusing', label, text);
  end
  for nout = 0:1
    [out, text] = glim_test_run(nout, huge);
    glim_test_assert(~isempty(strfind(text, 'Stopping criterion satisfied after 10 iterations')), ...
                     'budget 2^31 - 1, %d outputs: console "%s"', nout, text);
    glim_test_assert(isequal(size(out{1}), size(args{1})), 'budget 2^31 - 1: restored is %s', ...
                     mat2str(size(out{1})));
  end
  try
    glim_filter('line', 40000, 40000, 0, 1, 31);
    error('glim_filter made a 40000 x 40000 filter with 4 GB of data left');
  catch err
    glim_test_assert(strcmp(err.identifier, 'glim_filter:outOfMemory'), ...
                     'glim_filter 40000 x 40000: identifier "%s" (%s)', err.identifier, err.message);
    glim_test_assert(~isempty(regexp(err.message, 'filter needs [0-9.]+ GB of memory; [0-9.]+ .B are available', 'once')), ...
                     'glim_filter 40000 x 40000: message "%s"', err.message);
  end
  try
    glim_restore(zeros(12000, 12000, 'uint8'), 'auto', struct());
    error('glim_restore restored a 12000 x 12000 image with 4 GB of data left');
  catch err
    glim_test_assert(strcmp(err.identifier, 'glim_destripe:outOfMemory'), ...
                     'glim_restore 12000 x 12000: identifier "%s" (%s)', err.identifier, err.message);
    glim_test_assert(~isempty(regexp(err.message, 'needs [0-9.]+ GB of memory; [0-9.]+ .B are available', 'once')), ...
                     'glim_restore 12000 x 12000: message "%s"', err.message);
  end
  [after, text] = glim_test_run(6, args);
  for j = 1:6
    glim_test_assert(glim_test_same_bits(after{j}, reference{j}), 'output %d of the valid call changed', j);
  end
  glim_test_assert(strcmp(text, referenceText), 'the valid call printed "%s"', text);
end
