function test_bad_option_values
% Option values outside the limits the glim tool's help gives are refused by glim_destripe and
% glim_model alike, with glim_destripe:badOption and the option's message: the scale's 'auto' is
% its name alone (0 is a scale outside its limits, as --scale 0 is for the tool), and counts
% beyond their integer do not wrap.
  addpath(fullfile(fileparts(mfilename('fullpath')), '..', '..', 'octave'));
  img = magic(16);
  cases = {
    % options                               what the message says
    struct('scale', 0),                     'options.scale must be a finite number > 0 or auto; it is 0'
    struct('scale', -0),                    'options.scale must be a finite number > 0 or auto; it is -0'
    struct('scale', single(0)),             'options.scale must be a finite number > 0 or auto; it is 0'
    struct('scale', uint8(0)),              'options.scale must be a finite number > 0 or auto; it is 0'
    struct('scale', false),                 'options.scale must be a finite number > 0 or auto; it is 0'
    struct('scale', -1),                    'options.scale must be a finite number > 0 or auto; it is -1'
    struct('scale', Inf),                   'options.scale must be a finite number > 0 or auto; it is inf'
    struct('scale', 'Auto'),                'options.scale must be a finite number > 0 or auto; it is ''Auto'''
    struct('threads', 2 ^ 64),              'options.threads must be an integer from 1 to 4096'
    struct('threads', 0),                   'options.threads must be an integer from 1 to 4096; it is 0'
    struct('maxIterations', -2 ^ 63),       'options.maxIterations must be an integer from 1 to 2147483647'
    struct('modelSlices', 2 ^ 31),          'options.modelSlices must be an integer from 1 to 2147483647'
    struct('epsilon', NaN),                 'options.epsilon must be a finite number >= 0; it is nan'
    struct('keepWhiteNoise', 2),            'options.keepWhiteNoise must be true or false; it is 2'
    struct('keepWhiteNoise', 'yes'),        'options.keepWhiteNoise must be true or false (a real scalar); it is a 1 x 3 char'
  };
  for k = 1:rows(cases)
    [options, says] = cases{k, :};
    label = disp_options(options);
    for call = {@() glim_destripe(img, 'auto', options), @() glim_model(img, options)}
      err = [];
      try
        evalc('call{1}();');
      catch err
      end
      glim_test_assert(~isempty(err), '%s: accepted by %s', label, func2str(call{1}));
      glim_test_assert(strcmp(err.identifier, 'glim_destripe:badOption'), ...
                       '%s: identifier "%s", expected glim_destripe:badOption (%s)', label, ...
                       err.identifier, err.message);
      glim_test_assert(~isempty(strfind(err.message, says)), ...
                       '%s: message "%s" does not say "%s"', label, err.message, says);
    end
  end
  % 'auto' itself, and a positive scale, are taken.
  glim_test_assert(isequal(glim_model(img, struct('scale', 'auto')), glim_model(img)), ...
                   'scale auto is not the default');
  info = [];
  evalc('[~, info] = glim_destripe(img, ''default'', struct(''scale'', 7, ''maxIterations'', 2));');
  glim_test_assert(info.scale == 7, 'scale 7 divided by %.17g', info.scale);
  printf('bad option values: %d cases refused by glim_destripe and glim_model\n', rows(cases));
end

function text = disp_options(options)
  name = fieldnames(options){1};
  value = options.(name);
  if ischar(value)
    shown = ['''', value, ''''];
  else
    shown = num2str(double(value));
  end
  text = sprintf('options.%s = %s %s', name, class(value), shown);
end
