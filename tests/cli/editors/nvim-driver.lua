-- Drives a headless Neovim for the language server tests: starts `tarnwick lsp` on the file it
-- opens, writes each change of the buffer's diagnostics (and hover answers) to $LSP_TEST_OUT as
-- JSON lines, and carries out the commands the test appends to $LSP_TEST_CMDS.
local out_file = os.getenv('LSP_TEST_OUT')
local cmds_file = os.getenv('LSP_TEST_CMDS')
local buf = vim.api.nvim_get_current_buf()

local function emit(event)
  local f = assert(io.open(out_file, 'a'))
  f:write(vim.json.encode(event) .. '\n')
  f:close()
end

local cmd = { os.getenv('TARNWICK'), 'lsp' }
if os.getenv('LSP_TEST_CONFIG') ~= '' then
  table.insert(cmd, '--config')
  table.insert(cmd, os.getenv('LSP_TEST_CONFIG'))
end
local client = vim.lsp.start_client({
  name = 'tarnwick',
  cmd = cmd,
  root_dir = os.getenv('LSP_TEST_ROOT'),
  on_exit = function(code) emit({ kind = 'exit', code = code }) end,
})
vim.lsp.buf_attach_client(buf, client)
emit({ kind = 'started', pid = vim.fn.getpid() })

vim.api.nvim_create_autocmd('DiagnosticChanged', {
  callback = function()
    local items = {}
    for _, d in ipairs(vim.diagnostic.get(buf)) do
      table.insert(items, { line = d.lnum, endLine = d.end_lnum, severity = d.severity,
                            message = d.message, source = d.source })
    end
    emit({ kind = 'diagnostics', items = items })
  end,
})

local handlers = {
  insert_top = function(c) vim.api.nvim_buf_set_lines(buf, 0, 0, false, c.lines) end,
  hover = function(c)
    local params = { textDocument = { uri = vim.uri_from_bufnr(buf) },
                     position = { line = c.line, character = 0 } }
    vim.lsp.buf_request(buf, 'textDocument/hover', params, function(err, result)
      emit({ kind = 'hover', value = result and result.contents and result.contents.value or vim.NIL,
             error = err and err.message or vim.NIL })
    end)
  end,
  quit = function() vim.cmd('qa!') end,
}

local done = 0
local timer = vim.loop.new_timer()
timer:start(50, 50, vim.schedule_wrap(function()
  local f = io.open(cmds_file, 'r')
  if not f then return end
  local n = 0
  for line in f:lines() do
    n = n + 1
    if n > done then
      done = n
      local c = vim.json.decode(line)
      handlers[c.op](c)
    end
  end
  f:close()
end))
