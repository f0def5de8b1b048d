-- The instance parameter asm_diskgroups behind the marker TAL_SEPARATOR_TAG=.
WHENEVER SQLERROR EXIT SQL.SQLCODE
select 'TAL_SEPARATOR_TAG=' || value from v$parameter where name = 'asm_diskgroups';
