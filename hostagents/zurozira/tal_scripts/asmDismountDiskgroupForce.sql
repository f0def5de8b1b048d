-- Dismounts the disk group named by the argument (an ASM name) even while its files are in use.
WHENEVER SQLERROR EXIT SQL.SQLCODE
alter diskgroup &1 dismount force;
