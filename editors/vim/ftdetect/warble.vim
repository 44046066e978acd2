" Warble scripts for Gloam: move, colour, waveform and particle scripts.
autocmd BufRead,BufNewFile *.sms,*.scs,*.sws,*.sps setfiletype warble
