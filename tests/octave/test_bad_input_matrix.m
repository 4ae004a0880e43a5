function test_bad_input_matrix
% The bad-input matrix of GLIM_c: every input position given each wrong class, complex, sparse
% and empty values; wrong sizes; NaN and infinities in each scalar; negative and fractional
% budgets; m = 0; degenerate filters; an image of three dimensions; and the count errors. Each
% refused case must raise its GLIM_c: identifier with a message that names the input, print
% nothing, and leave the session and the module as they were: the next valid call returns, bit
% for bit, what it returned before. NaN and infinities in epsilon, precision and bound, and a
% filter stack of the same element count laid out for another image size, are accepted as
% documented (they are read as values and as the first M*N*m doubles); those calls must run to
% well-formed outputs.
  names = {'image', 'epsilon', 'penaltyTypes', 'filters', 'alphas', 'maxIterations', ...
           'precision', 'bound'};
  args = glim_test_gateway_case(25, 1e-12);
  [M, N] = size(args{1});
  filters = args{4};
  m = size(filters, 3);
  [reference, referenceText] = glim_test_run(6, args);

  % Refused: label, requested outputs, inputs, identifier, text the message must contain.
  refused = cell(0, 5);
  nine = [args, {1}];
  counts = {
    'no inputs',                    1, {},        'GLIM_c:badInputCount',  'inputs'
    'seven inputs',                 1, args(1:7), 'GLIM_c:badInputCount',  'inputs'
    'nine inputs',                  1, nine,      'GLIM_c:badInputCount',  'inputs'
    'nine inputs, seven outputs',   7, nine,      'GLIM_c:badInputCount',  'inputs'
    'eight inputs, seven outputs',  7, args,      'GLIM_c:tooManyOutputs', 'outputs'
  };
  refused = [refused; counts];

  classes = {
    'single',          @single
    'int32',           @int32
    'uint16',          @uint16
    'logical',         @logical
    'char',            @(x) repmat('a', size(x))
    'cell',            @num2cell
    'struct',          @(x) struct('value', x)
    'function_handle', @(x) @sin
  };
  emptyIds = {'GLIM_c:emptyImage', 'GLIM_c:emptyScalar', 'GLIM_c:noFilters', ...
              'GLIM_c:badFilters', 'GLIM_c:badAlphas', 'GLIM_c:emptyScalar', ...
              'GLIM_c:emptyScalar', 'GLIM_c:emptyScalar'};
  for p = 1:8
    name = names{p};
    quoted = ['(''', name, ''')'];
    for c = 1:rows(classes)
      refused(end + 1, :) = {[classes{c, 1}, ' ', name], 1, replace(args, p, classes{c, 2}(args{p})), ...
                             'GLIM_c:badType', [quoted, ' must be a real double array; it is of class ', ...
                             classes{c, 1}]};
    end
    refused(end + 1, :) = {['complex ', name], 1, ...
                           replace(args, p, complex(args{p}, ones(size(args{p})))), ...
                           'GLIM_c:complexInput', [quoted, ' must be real']};
    refused(end + 1, :) = {['complex ', name, ' with zero imaginary parts'], 1, ...
                           replace(args, p, complex(args{p}, zeros(size(args{p})))), ...
                           'GLIM_c:complexInput', [quoted, ' must be real']};
    refused(end + 1, :) = {['sparse ', name], 1, ...
                           replace(args, p, sparse(reshape(args{p}, rows(args{p}), []))), ...
                           'GLIM_c:sparseInput', [quoted, ' must be a full array']};
    refused(end + 1, :) = {['empty ', name], 1, replace(args, p, []), emptyIds{p}, name};
  end

  sizes = {
    'short filters',               replace(args, 4, filters(1:end-1)),         'GLIM_c:badFilters'
    'filters of an (M-1) x N image', replace(args, 4, filters(1:M-1, :, :)),   'GLIM_c:badFilters'
    'filters of an M x (N-1) image', replace(args, 4, filters(:, 1:N-1, :)),   'GLIM_c:badFilters'
    'filters for m - 1 filters',   replace(args, 4, filters(:, :, 1:m-1)),     'GLIM_c:badFilters'
    'filters of a 2 x 2 image',    replace(args, 4, filters(1:2, 1:2, :)),     'GLIM_c:badFilters'
    'short alphas',                replace(args, 5, args{5}(1:m-1)),           'GLIM_c:badAlphas'
    'penaltyTypes 0 x 3',          replace(args, 3, zeros(0, 3)),              'GLIM_c:badPenaltyTypes'
    'm = 0 (1 x 0 penaltyTypes)',  replace(args, 3, zeros(1, 0)),              'GLIM_c:noFilters'
    'm = 0 (3 x 0 penaltyTypes)',  replace(args, 3, zeros(3, 0)),              'GLIM_c:noFilters'
    'all-zero filters',            replace(args, 4, zeros(size(filters))),     'GLIM_c:degenerateFilters'
    'all-constant filters',        replace(args, 4, 3 * ones(size(filters))),  'GLIM_c:degenerateFilters'
    'image without rows',          replace(args, 1, zeros(0, N)),              'GLIM_c:emptyImage'
  };
  sizeNames = {'filters', 'filters', 'filters', 'filters', 'filters', 'alphas', 'penaltyTypes', ...
               'penaltyTypes', 'penaltyTypes', 'filters', 'filters', 'image'};
  for k = 1:rows(sizes)
    refused(end + 1, :) = {sizes{k, 1}, 1, sizes{k, 2}, sizes{k, 3}, sizeNames{k}};
  end
  % An M x N x 2 image with filters laid out for the M x 2N image it would be read as.
  layers = replace(replace(args, 1, cat(3, args{1}, args{1})), 4, cat(2, filters, filters));
  refused(end + 1, :) = {'M x N x 2 image, filters for M x 2N', 1, layers, 'GLIM_c:imageNot2D', ...
                         sprintf('input 1 (''image'') must be a 2-D M x N array; it is %dx%dx2', M, N)};
  % NaN and infinities in maxIterations; negative and fractional budgets below 1.
  for b = [NaN, Inf, -Inf, -1, -25, -0.5, 0.5, 0.999, 0, -3e9, 3e9, 2^31]
    refused(end + 1, :) = {sprintf('maxIterations %.10g', b), 1, replace(args, 6, b), ...
                           'GLIM_c:badMaxIterations', 'maxIterations'};
  end

  for k = 1:rows(refused)
    [label, nout, in, id, says] = refused{k, :};
    [err, text] = glim_test_refusal(nout, in, label);
    glim_test_assert(strcmp(err.identifier, id), '%s: identifier "%s", expected "%s" (%s)', ...
                     label, err.identifier, id, err.message);
    glim_test_assert(~isempty(strfind(err.message, says)), '%s: message "%s" does not say "%s"', ...
                     label, err.message, says);
    glim_test_assert(isempty(text), '%s: printed "%s" before refusing', label, text);
    check_unchanged(args, reference, referenceText, label);
  end

  % Accepted as documented: label, inputs.
  accepted = cell(0, 2);
  for p = [2, 7, 8]
    for v = [NaN, Inf, -Inf]
      accepted(end + 1, :) = {sprintf('%s %g', names{p}, v), replace(args, p, v)};
    end
  end
  accepted(end + 1, :) = {'filters of an N x M image (same element count)', ...
                          replace(args, 4, reshape(filters, N, M, m))};
  for k = 1:rows(accepted)
    [label, in] = accepted{k, :};
    [out, text] = glim_test_run(6, in);
    shapes = {[M, N], [25, 1], [25, 1], [25, 1], [M, N, m], [M, N, 2]};
    for j = 1:6
      glim_test_assert(isa(out{j}, 'double') && isreal(out{j}) && ~issparse(out{j}) && ...
                       isequal(size(out{j}), shapes{j}), '%s: output %d is %s %s', label, j, ...
                       class(out{j}), mat2str(size(out{j})));
    end
    glim_test_assert(strncmp(text, 'Primal0 : ', 10), '%s: console "%s"', label, text);
    check_unchanged(args, reference, referenceText, label);
  end

  printf(['bad-input matrix: %d cases refused, each with its GLIM_c: identifier and a message ', ...
          'naming the input; %d accepted as documented, each with well-formed outputs; ', ...
          'the valid call unchanged after every one\n'], rows(refused), rows(accepted));
end

function bad = replace(args, position, value)
  bad = args;
  bad{position} = value;
end

% The valid call still returns the same bits and the same console text.
function check_unchanged(args, reference, referenceText, label)
  [after, text] = glim_test_run(6, args);
  for j = 1:6
    glim_test_assert(glim_test_same_bits(after{j}, reference{j}), ...
                     'after "%s": output %d of the valid call changed', label, j);
  end
  glim_test_assert(strcmp(text, referenceText), 'after "%s": console "%s"', label, text);
end
