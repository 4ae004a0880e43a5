function test_soak
% 1000 small valid calls and 1000 refused calls of GLIM_c in one session: the resident memory of
% the session stays flat, and the last valid call returns, bit for bit, what the first did.
% A call that kept one 12 x 9 output would add about 1 MB over the thousand. The session itself
% grows in a bounded step while its caches and its allocator's pools fill (about 3 MB over the
% first rounds of the same statements), so three rounds run before the measurement.
  args = glim_test_gateway_case(11, 1e-12);
  failing = {
    1, replace(args, 1, single(args{1}))
    1, replace(args, 4, args{4}(1:end-1))
    1, replace(args, 4, zeros(size(args{4})))
    1, replace(args, 6, NaN)
    1, replace(args, 5, complex(args{5}, 1))
    1, replace(args, 2, sparse(1))
    1, replace(args, 8, [])
    1, replace(args, 3, zeros(1, 0))
    1, args(1:7)
    7, args
  };

  for pass = 1:3
    for k = 1:1000
      last = valid_call(args);
    end
    for k = 1:1000
      refused_call(failing, k);
    end
    resident_kb(); % its own first use takes memory too
  end
  before = resident_kb();
  first = valid_call(args);
  for k = 1:1000
    last = valid_call(args);
  end
  middle = resident_kb();
  for k = 1:1000
    refused_call(failing, k);
  end
  after = resident_kb();

  for j = 1:numel(first)
    glim_test_assert(glim_test_same_bits(last{j}, first{j}), 'output %d changed over the soak', j);
  end
  printf(['soak: resident memory %d kB before, %d kB after 1000 valid calls (%+d kB), ', ...
          '%d kB after 1000 refused calls (%+d kB); %+d kB in all\n'], before, middle, ...
         middle - before, after, after - middle, after - before);
  limit = 128;
  glim_test_assert(middle - before <= limit && after - middle <= limit, ...
                   'resident memory grew by more than %d kB over a thousand calls', limit);
end

function bad = replace(args, position, value)
  bad = args;
  bad{position} = value;
end

function out = valid_call(args)
  out = cell(1, 6);
  evalc('[out{1:6}] = GLIM_c(args{:});');
end

function refused_call(failing, k)
  [nout, in] = failing{mod(k - 1, rows(failing)) + 1, :};
  out = cell(1, nout);
  try
    [out{1:nout}] = GLIM_c(in{:});
  catch err
    glim_test_assert(strncmp(err.identifier, 'GLIM_c:', 7), 'refused call %d: "%s"', k, ...
                     err.identifier);
    return;
  end
  error('glim:test', 'refused call %d was accepted', k);
end

function kb = resident_kb()
  status = fileread('/proc/self/status');
  kb = str2double(regexp(status, 'VmRSS:\s*(\d+)', 'tokens', 'once'){1});
end
